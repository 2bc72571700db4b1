// mirto-sim: a cash register on a pseudo-terminal, for the driver's tests and for integrators
// without a register on their desk. See --help.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "line_noise.h"
#include "options.h"
#include "pseudo_terminal.h"
#include "register_line.h"
#include "register_model.h"
#include "trace.h"

namespace mirto::sim {
namespace {

volatile sig_atomic_t g_stop = 0;
void RecordStop(int) { g_stop = 1; }

// Blocks the stop signals except inside ppoll, so a stop is never lost between two checks.
sigset_t InstallStopHandlers() {
  struct sigaction action{};
  action.sa_handler = RecordStop;
  sigemptyset(&action.sa_mask);
  sigset_t stops;
  sigemptyset(&stops);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(s, &action, nullptr);
    sigaddset(&stops, s);
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &stops, &previous);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&previous, s);
  return previous;
}

class Link {
 public:
  Link(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}
  [[nodiscard]] bool Make(std::string& error) {
    struct stat st{};
    if (lstat(path_.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        error = path_ + ": exists and is not a symbolic link";
        return false;
      }
      unlink(path_.c_str());
    }
    if (symlink(target_.c_str(), path_.c_str()) != 0) {
      error = path_ + ": " + std::strerror(errno);
      return false;
    }
    made_ = true;
    return true;
  }
  // Only our own link goes: another run may have replaced it meanwhile.
  void Remove() {
    if (!made_) return;
    made_ = false;
    char target[PATH_MAX];
    const ssize_t n = readlink(path_.c_str(), target, sizeof target);
    if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == target_) unlink(path_.c_str());
  }

 private:
  std::string path_;
  std::string target_;
  bool made_ = false;
};

struct Queued {
  std::int64_t due_ns;
  Step step;
};

class Simulator {
 public:
  Simulator(const Options& options, PseudoTerminal& pty, Link& link)
      : options_(options),
        pty_(pty),
        link_(link),
        trace_(options.verbose),
        line_(model_, options.faults, options.speed_code),
        noise_in_(options.faults.random_one_in, options.faults.random_seed),
        noise_out_(options.faults.random_one_in, options.faults.random_seed ^ 0x9E3779B9u) {}

  // What the random fault did, for whoever runs a soak against it.
  void ReportNoise() const {
    if (options_.faults.random_one_in == 0) return;
    std::fprintf(stderr, "mirto-sim: random faults: %d on bytes received, %d on bytes sent\n", noise_in_.faults(),
                 noise_out_.faults());
  }

  int Run(const sigset_t& unblocked) {
    std::vector<std::uint8_t> input(512);
    std::int64_t last_input_ns = 0;
    while (!g_stop) {
      if (!SendDue()) return 0;  // hung up
      const std::int64_t now = NowNs();
      std::int64_t wake = -1;
      if (!queue_.empty()) wake = queue_.front().due_ns;
      if (line_.ReceivingBlock()) {
        const std::int64_t block_end = last_input_ns + static_cast<std::int64_t>(line_.timeout_ms()) * 1'000'000;
        if (now >= block_end) {
          Apply({}, now);
          continue;
        }
        wake = wake < 0 ? block_end : std::min(wake, block_end);
      }
      timespec timeout{};
      // Paced, it never sleeps: a wake-up of its own would add to what the driver is measured by.
      if (options_.pace) {
        wake = now;
      } else if (wake >= 0) {
        const std::int64_t wait = std::max<std::int64_t>(0, wake - now);
        timeout = {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      }
      pollfd p{pty_.master, POLLIN, 0};
      const int ready = ppoll(&p, 1, wake >= 0 ? &timeout : nullptr, &unblocked);
      if (ready < 0) {
        if (errno == EINTR) continue;
        trace_.Note(std::string("ppoll: ") + std::strerror(errno));
        return 1;
      }
      if (ready == 0 || (p.revents & POLLIN) == 0) {
        if (p.revents & (POLLHUP | POLLERR)) Pause(10);  // cannot happen while our slave is open
        continue;
      }
      const ssize_t n = read(pty_.master, input.data(), input.size());
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        Pause(10);
        continue;
      }
      last_input_ns = NowNs();
      Received({input.data(), static_cast<std::size_t>(n)}, last_input_ns);
    }
    trace_.Note("stopped by a signal");
    return 0;
  }

 private:
  // Each byte as it arrived; the settings are those the driver's side has at that moment.
  void Received(std::span<const std::uint8_t> bytes, std::int64_t now) {
    termios settings{};
    const bool have_settings = tcgetattr(pty_.master, &settings) == 0;
    bool told = false;
    for (const std::uint8_t b : bytes) {
      // Inside a block every byte is data, whatever its value.
      trace_.Received(b, line_.ReceivingBlock() ? Trace::Position::Data : Trace::Position::Control, now);
      const std::string mismatch = have_settings ? LineMismatch(settings, line_.speed_code()) : "unreadable";
      if (!mismatch.empty()) {
        if (!told) trace_.Note("not the register's line (" + mismatch + "): ignored");
        told = true;
        continue;
      }
      // On a paced line a byte is in only once all its bits are: one character time after the
      // driver handed it over at the earliest, and after the byte ahead of it.
      arrival_ns_ = options_.pace ? std::max(now, arrival_ns_) + CharacterNs() : now;
      std::string damage;
      for (const std::uint8_t arrived : noise_in_.Pass(b, damage)) {
        std::vector<Step> steps;
        line_.Receive(arrived, steps);
        Schedule(steps, arrival_ns_);
      }
      if (!damage.empty()) trace_.Note(damage);
    }
  }

  void Apply(std::vector<Step> steps, std::int64_t now) {
    line_.DropPartialBlock(steps);
    Schedule(steps, now);
  }

  [[nodiscard]] std::int64_t CharacterNs() const {
    return 11'000'000'000LL / BitsPerSecond(line_.speed_code());
  }

  void Schedule(const std::vector<Step>& steps, std::int64_t ready_ns) {
    std::int64_t t = std::max({NowNs(), line_free_ns_, options_.pace ? ready_ns : 0});
    for (const Step& step : steps) {
      switch (step.kind) {
        case Step::Kind::Note:
          trace_.Note(step.note);
          break;
        case Step::Kind::Pause:
          t += static_cast<std::int64_t>(step.pause_ms) * 1'000'000;
          break;
        case Step::Kind::Byte: {
          std::string damage;
          bool first = true;  // an inserted byte follows the original and is never a control byte
          for (const std::uint8_t b : noise_out_.Pass(step.byte, damage)) {
            if (options_.pace) t += CharacterNs();  // due once it is wholly on the wire
            queue_.push_back({t, {Step::Kind::Byte, b, 0, {}, first && step.control}});
            first = false;
          }
          if (!damage.empty()) trace_.Note(damage);
          break;
        }
        case Step::Kind::HangUp:
          queue_.push_back({t, step});
          break;
      }
    }
    line_free_ns_ = t;
  }

  // Writes what is due, the bytes of one moment in one write. False after the hang-up.
  bool SendDue() {
    std::vector<std::uint8_t> burst;
    while (true) {
      const std::int64_t now = NowNs();
      burst.clear();
      while (!queue_.empty() && queue_.front().due_ns <= now && queue_.front().step.kind == Step::Kind::Byte) {
        const Step& step = queue_.front().step;
        burst.push_back(step.byte);
        trace_.Sent(step.byte, step.control ? Trace::Position::Control : Trace::Position::Data, now);
        queue_.pop_front();
      }
      if (!burst.empty()) Write(burst);
      if (!queue_.empty() && queue_.front().due_ns <= now && queue_.front().step.kind == Step::Kind::HangUp) {
        AwaitDriverRead();
        trace_.Note("fault hang-up: terminal closed");
        // The link goes first: once the terminal is closed its number is free, and another
        // process's new terminal may take it while the link still points there.
        link_.Remove();
        ClosePseudoTerminal(pty_);
        return false;
      }
      if (burst.empty()) return true;
    }
  }

  void Write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(pty_.master, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Nobody reads the line and its buffer is full: the bytes are lost, as on a wire.
        trace_.Note("line full: " + std::to_string(bytes.size() - done) + " bytes lost");
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Closing the master drops what the driver has not read yet; give it the bytes first, so
  // that the line dies in the middle of an answer the driver has partly seen. Bytes reach the
  // slave's queue a little after the write, so wait for them to arrive, then to be read.
  void AwaitDriverRead() const {
    auto unread = [this] {
      int n = 0;
      return ioctl(pty_.slave, TIOCINQ, &n) == 0 ? n : 0;
    };
    for (int waited = 0; waited < 200 && unread() == 0; ++waited) Pause(1);
    for (int waited = 0; waited < 500 && unread() > 0; ++waited) Pause(1);
  }

  static void Pause(int ms) {
    const timespec step{0, ms * 1'000'000L};
    nanosleep(&step, nullptr);
  }

  const Options& options_;
  PseudoTerminal& pty_;
  Link& link_;
  Trace trace_;
  RegisterModel model_;
  RegisterLine line_;
  std::deque<Queued> queue_;
  std::int64_t line_free_ns_ = 0;
  std::int64_t arrival_ns_ = 0;
  LineNoise noise_in_;
  LineNoise noise_out_;
};

int Main(int argc, char** argv) {
  const ParsedOptions parsed = ParseOptions(argc, argv);
  if (!parsed.options) {
    std::fputs(parsed.message.c_str(), parsed.exit_code == 0 ? stdout : stderr);
    return parsed.exit_code;
  }
  const Options& options = *parsed.options;
  const sigset_t unblocked = InstallStopHandlers();
  if (options.pace) prctl(PR_SET_TIMERSLACK, 1UL);  // wake-ups to the microsecond

  std::string error;
  auto pty = OpenPseudoTerminal(error);
  if (!pty) {
    std::fprintf(stderr, "mirto-sim: %s\n", error.c_str());
    return 1;
  }
  Link link(options.link, pty->slave_path);
  if (!options.link.empty() && !link.Make(error)) {
    std::fprintf(stderr, "mirto-sim: %s\n", error.c_str());
    ClosePseudoTerminal(*pty);
    return 1;
  }
  std::printf("%s\n", pty->slave_path.c_str());
  std::fflush(stdout);

  Simulator simulator(options, *pty, link);
  const int rc = simulator.Run(unblocked);
  simulator.ReportNoise();
  link.Remove();
  ClosePseudoTerminal(*pty);
  return rc;
}

}  // namespace
}  // namespace mirto::sim

int main(int argc, char** argv) { return mirto::sim::Main(argc, argv); }
