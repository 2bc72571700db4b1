/*
 * Runs queued tasks one at a time, in the order they came, on a single thread. Run and Expect
 * change the shared state under the mutex and then notify; Loop sleeps until one of them, or the
 * destructor, has something for it.
 */
#include "side_thread.h"

#include <utility>

namespace mirto::daemon {
namespace {

// Long enough for a worker to wake and open its port; an expected task that has not come by then
// is waited for asleep.
constexpr auto kAwake = std::chrono::milliseconds(1);

}  // namespace

SideThread::SideThread() : thread_([this] { Loop(); }) {}

SideThread::~SideThread() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::future<void> SideThread::Run(std::function<void()> task) {
  std::packaged_task<void()> packaged(std::move(task));
  std::future<void> done = packaged.get_future();
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(packaged));
    queued_.store(tasks_.size());
  }
  wake_.notify_one();
  return done;
}

void SideThread::Expect() {
  {
    const std::lock_guard lock(mutex_);
    expected_ = true;
  }
  wake_.notify_one();
}

void SideThread::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty() || expected_; });
    if (tasks_.empty() && !stopping_) {
      // Cleared before the awake wait, so one Expect pays for one such wait; if no task comes, the
      // loop goes back to sleep.
      expected_ = false;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kAwake;
      while (queued_.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      lock.lock();
      continue;
    }
    // An empty queue gets here only when stopping, so tasks queued before the end still run and
    // their futures become ready.
    if (tasks_.empty()) return;
    std::packaged_task<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    queued_.store(tasks_.size());
    lock.unlock();
    // Run without the lock, so that other threads can queue meanwhile. An exception goes into the
    // task's future and does not end the thread.
    task();
    lock.lock();
  }
}

}  // namespace mirto::daemon
