/*
 * Plays the far end of a serial line on a pseudo-terminal's master while holding a slave
 * descriptor open. The constructor either gets both descriptors or closes the master, and ok()
 * tells which. The master is non-blocking: Write and Read try the transfer first and wait in
 * PollOne only when nothing moved, against one deadline fixed at the start of the call.
 * ReadUntilQuiet sets a new deadline for every wait instead.
 */
#include "support/pty_pair.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace mirto::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so 9.7 ms gives 9, and stops at 0 because poll takes a
// negative time-out as a wait without end.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// poll() on one descriptor, restarted after EINTR; the revents, or 0 on time-out.
short PollOne(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p = {fd, events, 0};
    // The time-out is worked out anew on each pass, so repeated signals cannot stretch the wait
    // past the deadline.
    int n = poll(&p, 1, MillisecondsLeft(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    // POLLERR holds neither POLLIN nor POLLOUT, so callers that test those bits see a failed poll
    // as not ready.
    if (errno != EINTR) return POLLERR;
  }
}

}  // namespace

// posix_openpt rather than openpty, so no extra library is needed.
PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return;
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    HangUp();
    return;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    HangUp();
    return;
  }
  slave_path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave_ < 0) {
    HangUp();
    return;
  }
  int flags = fcntl(master_, F_GETFL);
  // The flags are read first and O_NONBLOCK added, so the others stay as they were. Without it a
  // read with no data would block past the caller's deadline.
  fcntl(master_, F_SETFL, flags | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  HangUp();
  if (slave_ >= 0) close(slave_);
}

std::optional<termios> PtyPair::SlaveSettings() const {
  termios t = {};
  if (master_ < 0 || tcgetattr(master_, &t) != 0) return std::nullopt;
  return t;
}

bool PtyPair::SetSlaveSettings(const termios& settings) const {
  // TCSANOW applies the settings at once, without waiting for output or dropping queued input.
  return master_ >= 0 && tcsetattr(master_, TCSANOW, &settings) == 0;
}

bool PtyPair::Write(const std::vector<std::uint8_t>& bytes, std::chrono::milliseconds within) const {
  const auto deadline = Clock::now() + within;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      // A partial write just moves the offset: if 4 of 10 bytes are taken, the next write starts
      // at byte 4 with 6 to go.
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    // A poll without POLLOUT ends the call only once the deadline has passed; otherwise write is
    // tried again.
    if ((PollOne(master_, POLLOUT, deadline) & POLLOUT) == 0 && Clock::now() >= deadline) return false;
  }
  return true;
}

std::vector<std::uint8_t> PtyPair::Read(std::size_t count, std::chrono::milliseconds within) const {
  const auto deadline = Clock::now() + within;
  std::vector<std::uint8_t> got;
  while (got.size() < count) {
    std::uint8_t buffer[512];
    std::size_t want = count - got.size();
    // Asks for no more than is still missing, so later bytes stay in the terminal for the next
    // call. A count of 600 takes at least two reads, the first of up to 512.
    if (want > sizeof buffer) want = sizeof buffer;
    ssize_t n = read(master_, buffer, want);
    if (n > 0) {
      got.insert(got.end(), buffer, buffer + n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    if (Clock::now() >= deadline) break;
    short revents = PollOne(master_, POLLIN, deadline);
    if ((revents & POLLIN) == 0) {
      // POLLHUP with no data: nobody has the slave open just now; keep waiting out the time.
      if (revents == 0 || Clock::now() >= deadline) break;
      pollfd none = {-1, 0, 0};
      // A pending POLLHUP makes poll return at once; this 1 ms sleep on no descriptors keeps the
      // loop from spinning.
      poll(&none, 0, 1);
    }
  }
  return got;
}

std::vector<std::uint8_t> PtyPair::ReadUntilQuiet(std::chrono::milliseconds quiet) const {
  std::vector<std::uint8_t> got;
  // The quiet time starts over after each piece, so the whole call lasts as long as bytes keep
  // coming in time.
  while ((PollOne(master_, POLLIN, Clock::now() + quiet) & POLLIN) != 0) {
    std::uint8_t buffer[512];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
      got.insert(got.end(), buffer, buffer + n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  return got;
}

bool PtyPair::WaitSlaveInput(std::chrono::milliseconds within) const {
  return (PollOne(slave_, POLLIN, Clock::now() + within) & POLLIN) != 0;
}

::testing::AssertionResult SameLineSettings(const std::optional<termios>& before,
                                            const std::optional<termios>& after) {
  if (!before || !after) return ::testing::AssertionFailure() << "no reading of the line's settings";
  std::string differs;
  // Gathers every difference before failing, for example "c_cflag, output speed", so one run names
  // them all.
  auto note = [&](bool same, const char* what) {
    if (!same) differs += std::string(differs.empty() ? "" : ", ") + what;
  };
  note(after->c_iflag == before->c_iflag, "c_iflag");
  note(after->c_oflag == before->c_oflag, "c_oflag");
  note(after->c_cflag == before->c_cflag, "c_cflag");
  note(after->c_lflag == before->c_lflag, "c_lflag");
  note(cfgetospeed(&*after) == cfgetospeed(&*before), "output speed");
  note(cfgetispeed(&*after) == cfgetispeed(&*before), "input speed");
  if (differs.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the line's settings differ: " << differs;
}

void PtyPair::HangUp() {
  if (master_ >= 0) close(master_);
  // The -1 makes ok() false and lets the destructor call this again without closing a number that
  // may since belong to another file.
  master_ = -1;
}

}  // namespace mirto::testing
