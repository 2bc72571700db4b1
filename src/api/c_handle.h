// The C handle around a Device, for the C ABI and for the library's own tests and fuzz targets.
// Threads that share one handle take turns: each call that touches the device holds `turn`
// (mirto_cancel does not, so it can end the exchange of the thread that holds it). Each thread
// reads the message of its own last call, whatever the others did since.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "mirto/mirto.h"
#include "mirto/mirto.hpp"

struct mirto_device {
  explicit mirto_device(mirto::Device opened) : device(std::move(opened)) {}

  // The calling thread's message, to be set by the call under way.
  std::string& Message() {
    const std::lock_guard lock(messages_mutex_);
    return messages_[std::this_thread::get_id()];
  }
  [[nodiscard]] const char* MessageText() const {
    const std::lock_guard lock(messages_mutex_);
    const auto it = messages_.find(std::this_thread::get_id());
    return it != messages_.end() ? it->second.c_str() : "";
  }

  mirto::Device device;
  std::mutex turn;

 private:
  mutable std::mutex messages_mutex_;
  // Node-based: a thread's string stays where it is while other threads add theirs.
  std::map<std::thread::id, std::string> messages_;
};
