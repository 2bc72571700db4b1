#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>


namespace mirto::frontend {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_stop_signal = 0;
std::atomic<bool> g_stop_flag{false};
std::atomic<Device*> g_cancelled_device{nullptr};
sigset_t g_handled;          // the stop signals that have our handler
sigset_t g_unblocked_mask;   // the mask for the waits
bool g_installed = false;

// The handler only stores: what it touches must be lock-free.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<Device*>::is_always_lock_free);

extern "C" void RecordStopSignal(int signal_number) {
  g_stop_signal = signal_number;
  g_stop_flag.store(true);
  if (Device* device = g_cancelled_device.load()) device->Cancel();
}

// A handled stop signal that arrived while blocked and still waits for delivery, or 0.
[[nodiscard]] int PendingStopSignal() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int s : kStopSignals) {
    if (sigismember(&g_handled, s) && sigismember(&pending, s)) return s;
  }
  return 0;
}

}  // namespace

void InstallStopHandlers() {
  if (g_installed) return;
  sigemptyset(&g_handled);
  struct sigaction action = {};
  action.sa_handler = RecordStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call ends with EINTR
  for (int s : kStopSignals) {
    // A signal ignored when we start (nohup, a background job) stays ignored: whoever started us
    // asked for that.
    struct sigaction previous = {};
    if (sigaction(s, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    if (sigaction(s, &action, nullptr) == 0) sigaddset(&g_handled, s);
  }
  // Blocked everywhere but inside the waits, so a signal can never slip in between the check of
  // the flag and the start of a wait.
  sigprocmask(SIG_BLOCK, &g_handled, &g_unblocked_mask);
  for (int s : kStopSignals) {
    if (sigismember(&g_handled, s)) sigdelset(&g_unblocked_mask, s);
  }
  g_installed = true;
}

bool StopRequested() {
  if (!g_installed) return false;
  return g_stop_signal != 0 || PendingStopSignal() != 0;
}

platform::WaitStop StopSignalWait() { return {&g_stop_flag, g_installed ? &g_unblocked_mask : nullptr}; }

int RequestedStopSignal() {
  if (!StopRequested()) return 0;
  const int signal_number = g_stop_signal;
  return signal_number != 0 ? signal_number : PendingStopSignal();
}

CancelledOnStop::CancelledOnStop(Device& device) { g_cancelled_device.store(&device); }

CancelledOnStop::~CancelledOnStop() { g_cancelled_device.store(nullptr); }

void IgnoreFileSizeSignal() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace mirto::frontend
