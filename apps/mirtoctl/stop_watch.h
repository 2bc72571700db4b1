// SIGINT, SIGTERM and SIGHUP end mirtoctl between two commands. A command under way is cancelled,
// so the library ends its exchange and releases the port before the process goes; a search ends
// through cancel_flag() the same way; waiting for input ends too (StopFd turns readable). The signals are taken by one thread with sigwait, so no
// code runs in a signal handler.
//
//   StopWatch stops;                 // first thing in main, before any other thread
//   stops.Watch(&device);            // a stop now cancels this device's exchange
//   ...
//   if (stops.stopped()) stops.EndBySignal();   // ends as the signal would have
#pragma once

#include <mirto/mirto.hpp>

#include <atomic>
#include <memory>

namespace mirto::ctl {

class StopWatch {
 public:
  StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  ~StopWatch();

  // The device that a stop cancels; nullptr for none. The device must outlive the watch or be
  // unwatched first. Once watched, the device sends no command after a stop.
  void Watch(Device* device);
  // From now on a stop while no device is watched ends the process at once, by the signal's
  // default action: for work that holds nothing (codes, log).
  void EndAtOnce();
  [[nodiscard]] bool stopped() const;
  // True once a stop has arrived; for Search, which then ends and lets its port go.
  [[nodiscard]] const std::atomic<bool>* cancel_flag() const;
  // Readable once a stop has arrived; for poll(2) beside the input.
  [[nodiscard]] int StopFd() const;
  // Ends the process by the signal that stopped it, with its default action.
  [[noreturn]] void EndBySignal() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace mirto::ctl
