// A pseudo-terminal pair for tests that need a real terminal: the test plays the far end on the
// master, the code under test opens the slave by its path. A slave descriptor stays open for the
// pair's lifetime, so the device persists while the code under test opens and closes it.
//
// On Linux, tcgetattr on the master shows the slave's settings (speed, CSTOPB, raw flags...), so
// the test sees what the code under test set. Modem-control ioctls fail on a pty (ENOTTY).
#pragma once

#include <termios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirto::testing {

// Whether the line was left as it was found: the four flag words and both speeds of `after` are
// those of `before` (a missing reading fails). For EXPECT_TRUE, naming what differs.
[[nodiscard]] ::testing::AssertionResult SameLineSettings(const std::optional<termios>& before,
                                                          const std::optional<termios>& after);

class PtyPair {
 public:
  // Check ok() afterwards: a fixture that could not be made is a failed test, not a crash.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  [[nodiscard]] bool ok() const { return master_ >= 0 && slave_ >= 0; }
  [[nodiscard]] int master() const { return master_; }
  // e.g. "/dev/pts/7".
  [[nodiscard]] const std::string& slave_path() const { return slave_path_; }

  // The slave's settings as the master sees them.
  [[nodiscard]] std::optional<termios> SlaveSettings() const;
  // Sets the slave's settings from the master side (e.g. to leave "earlier program" settings).
  [[nodiscard]] bool SetSlaveSettings(const termios& settings) const;

  // Writes all bytes to the master (what the far end sends); false if it could not within `within`.
  [[nodiscard]] bool Write(const std::vector<std::uint8_t>& bytes,
                           std::chrono::milliseconds within = std::chrono::seconds(5)) const;
  // Reads from the master until `count` bytes have come or `within` has passed; returns what came.
  [[nodiscard]] std::vector<std::uint8_t> Read(std::size_t count,
                                               std::chrono::milliseconds within = std::chrono::seconds(5)) const;
  // Everything that arrives at the master until the line has been quiet for `quiet`.
  [[nodiscard]] std::vector<std::uint8_t> ReadUntilQuiet(std::chrono::milliseconds quiet) const;
  // Waits until bytes written to the master are in the slave's input queue (so a flush at the
  // slave's open really has something to drop). Reads nothing. A canonical slave shows input
  // only once a whole line is there.
  [[nodiscard]] bool WaitSlaveInput(std::chrono::milliseconds within = std::chrono::seconds(5)) const;

  // The far end goes away: closes the master. The slave side then sees a hang-up and the
  // device path disappears.
  void HangUp();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

}  // namespace mirto::testing
