// The C handle around a Device, for the C ABI and for the library's own tests and fuzz targets.
// Threads that share one handle take turns: each call that touches the device holds `turn`
// (mirto_cancel does not, so it can end the exchange of the thread that holds it). Each thread
// reads the message, outcome and warning of its own last call, whatever the others did since.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "mirto/mirto.h"
#include "mirto/mirto.hpp"

struct mirto_device {
  // What one thread's last call left to be asked for.
  struct LastCall {
    std::string message;
    int outcome = MIRTO_NOT_SENT;
    std::string warning;
  };

  explicit mirto_device(mirto::Device opened) : device(std::move(opened)) {}

  // The calling thread's record, to be set by the call under way.
  LastCall& Last() {
    const std::lock_guard lock(last_mutex_);
    return last_[std::this_thread::get_id()];
  }
  // The calling thread's record, or nothing when it has made no call on the handle.
  [[nodiscard]] const LastCall* LastOfThisThread() const {
    const std::lock_guard lock(last_mutex_);
    const auto it = last_.find(std::this_thread::get_id());
    return it != last_.end() ? &it->second : nullptr;
  }

  mirto::Device device;
  std::mutex turn;

 private:
  mutable std::mutex last_mutex_;
  // Node-based: a thread's record stays where it is while other threads add theirs.
  std::map<std::thread::id, LastCall> last_;
};
