#include "platform/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include "platform/io_error_stop.h"

namespace mirto::platform {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_stop_signal = 0;
sigset_t g_unblocked_mask;
bool g_installed = false;

extern "C" void RecordStopSignal(int signal_number) { g_stop_signal = signal_number; }

}  // namespace

void InstallStopHandlers() {
  struct sigaction action = {};
  action.sa_handler = RecordStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call ends with EINTR
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int s : kStopSignals) {
    sigaction(s, &action, nullptr);
    sigaddset(&blocked, s);
  }
  // Blocked everywhere but inside the waits, so a signal can never slip in between the check of
  // the flag and the start of a wait.
  sigprocmask(SIG_BLOCK, &blocked, &g_unblocked_mask);
  for (int s : kStopSignals) sigdelset(&g_unblocked_mask, s);
  g_installed = true;
}

bool StopRequested() {
  if (!g_installed) return false;
  if (g_stop_signal != 0) return true;
  // A signal that arrived while blocked and is still pending counts too.
  sigset_t pending;
  sigpending(&pending);
  for (int s : kStopSignals) {
    if (sigismember(&pending, s)) return true;
  }
  return false;
}

const sigset_t* StopSignalsUnblockedMask() { return g_installed ? &g_unblocked_mask : nullptr; }

void EndIfStopRequested() {
  if (!StopRequested()) return;
  int signal_number = g_stop_signal;
  if (signal_number == 0) {
    sigset_t pending;
    sigpending(&pending);
    for (int s : kStopSignals) {
      if (sigismember(&pending, s)) signal_number = s;
    }
  }
  RunReleaseOnExit();
  signal(signal_number, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);  // not reached: the default action ends the process
}

}  // namespace mirto::platform
