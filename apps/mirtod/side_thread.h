// A thread that runs tasks beside the caller's, one after another: a command's "sending" commit
// runs on it while the device's worker opens the port. It is started once, since a thread started
// for each command took 0.15 to 0.45 ms before it ran, as long as the opening of the port.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace mirto::daemon {

class SideThread {
 public:
  SideThread();
  ~SideThread();  // runs what is queued, then ends
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  // Ready once `task` has run (its exception, if any, comes out of get()).
  std::future<void> Run(std::function<void()> task);
  // A task is due shortly: the thread wakes now and stays awake for it a little while (kAwake),
  // so that its wake-up, about 0.1 ms on an idle machine, runs beside the caller's own.
  void Expect();

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> tasks_;
  std::atomic<std::size_t> queued_{0};  // tasks_.size(), for the awake wait without the lock
  bool expected_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace mirto::daemon
