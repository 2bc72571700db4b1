#include "stop_watch.h"
#include "exit_status.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace mirto::ctl {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Ends the process by `signal_number` with its default action. Every thread has it blocked; sent to
// the calling thread and unblocked there, it ends the process at once.
[[noreturn]] void EndBy(int signal_number) {
  signal(signal_number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  pthread_kill(pthread_self(), signal_number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::_Exit(128 + signal_number);
}

}  // namespace

struct StopWatch::Shared {
  std::mutex mutex;
  Device* device = nullptr;
  bool end_at_once = false;
  std::atomic<int> signal{0};
  std::atomic<bool> cancel{false};
  int pipe_read = -1;
  int pipe_write = -1;
};

StopWatch::StopWatch() : shared_(std::make_shared<Shared>()) {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    shared_->pipe_read = fds[0];
    shared_->pipe_write = fds[1];
  }
  // The thread holds the shared state, so it stays valid however the process ends.
  std::thread([shared = shared_, set] {
    int signal_number = 0;
    while (sigwait(&set, &signal_number) == 0) {
      if (shared->signal.exchange(signal_number) != 0) continue;
      shared->cancel.store(true);
      if (shared->pipe_write >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(shared->pipe_write, &byte, 1);
      }
      const std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->device != nullptr) {
        shared->device->Cancel();
      } else if (shared->end_at_once) {
        EndBy(signal_number);
      }
    }
  }).detach();
}

StopWatch::~StopWatch() { Watch(nullptr); }

void StopWatch::Watch(Device* device) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->device = device;
  // The Device forgets a Cancel that comes before its Execute starts; a stop between the last
  // look at stopped() and that start is still seen here, before anything of the command goes out.
  if (device != nullptr) device->SetRequestGate([shared = shared_] { return !shared->cancel.load(); });
}

void StopWatch::EndAtOnce() {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->end_at_once = true;
}

bool StopWatch::stopped() const { return shared_->signal.load() != 0; }

const std::atomic<bool>* StopWatch::cancel_flag() const { return &shared_->cancel; }

int StopWatch::StopFd() const { return shared_->pipe_read; }

void StopWatch::EndBySignal() const {
  const int signal_number = shared_->signal.load();
  if (signal_number == 0) std::exit(ExitCode(ExitStatus::kFailed));
  EndBy(signal_number);
}

}  // namespace mirto::ctl
