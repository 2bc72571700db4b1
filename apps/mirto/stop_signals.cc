#include "stop_signals.h"

#include <signal.h>

namespace mirto::frontend {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_stop_signal = 0;
std::atomic<bool> g_stop_flag{false};
std::atomic<Device*> g_cancelled_device{nullptr};

// The handler only stores: what it touches must be lock-free.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<Device*>::is_always_lock_free);

extern "C" void RecordStopSignal(int signal_number) {
  g_stop_signal = signal_number;
  g_stop_flag.store(true);
  if (Device* device = g_cancelled_device.load()) device->Cancel();
}

}  // namespace

void InstallStopHandlers() {
  sigset_t handled;
  sigemptyset(&handled);
  struct sigaction action = {};
  action.sa_handler = RecordStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call ends with EINTR
  for (int s : kStopSignals) {
    // A signal ignored when we start (nohup, a background job) stays ignored: whoever started us
    // asked for that.
    struct sigaction previous = {};
    if (sigaction(s, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    if (sigaction(s, &action, nullptr) == 0) sigaddset(&handled, s);
  }
  // A blocked mask is inherited across exec: the handler must be able to run.
  sigprocmask(SIG_UNBLOCK, &handled, nullptr);
}

bool StopRequested() { return g_stop_signal != 0; }

const std::atomic<bool>* StopFlag() { return &g_stop_flag; }

int RequestedStopSignal() { return g_stop_signal; }

CancelledOnStop::CancelledOnStop(Device& device) : device_(device) {
  g_cancelled_device.store(&device);
  // The Device forgets a Cancel that comes before its Execute starts; the flag stays, and the gate
  // looks at it once the exchange has begun, before anything of the command goes out.
  device.SetRequestGate([] { return !g_stop_flag.load(); });
}

CancelledOnStop::~CancelledOnStop() {
  g_cancelled_device.store(nullptr);
  device_.SetRequestGate({});
}

void IgnoreFileSizeSignal() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace mirto::frontend
