// The command line of mirto-sim: speed code, pacing, link, trace and faults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirto/mirto.hpp"

namespace mirto::sim {

// Faults on demand; counts are spent as the faults happen.
struct Faults {
  int nak_request = 0;                       // NAK the first K good request blocks
  int bad_check = 0;                         // first K answer blocks with a wrong check byte
  std::optional<int> drop_byte;              // leave out byte I of the first answer block that has one
  bool stale_answer = false;                 // an answer is waiting at start
  bool noise = false;                        // garbage after each closing NAK
  int noise_answer = 0;                      // a garbage byte before each of the first K answer blocks
  bool silent = false;                       // never send anything
  bool ack_forever = false;                  // every ENQ gets ACK and the answer
  int delay_answer_ms = 0;                   // pause between ACK to a request and its answer block
  std::optional<int> hang_up;                // close the line after this many bytes of the first answer block
  int junk_after_answer = 0;                 // the first K acknowledged answers are followed by a junk block
  int nak_structure_query = 0;               // NAK the first K good 0x2E request blocks; -1: every one
  bool line_ends_in_name = false;            // the device name holds CR, LF and Ctrl-Z
  bool silent_after_ack = false;             // ACK (and carry out) the first good request, then never send again
  int other_code = 0;                        // the first K answer blocks carry another command's code
  int answer_twice = 0;                      // the first K acknowledged answers come again, different
  std::optional<int> count_up;               // the first answer block's count byte goes out as this
  int random_one_in = 0;                     // damage one byte in N at random, both ways; 0: off
  std::uint32_t random_seed = 1;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> errors;  // command code -> register error code
};

struct Options {
  std::uint8_t speed_code = kDefaultSpeedCode;
  bool pace = false;
  bool verbose = false;
  std::string link;
  Faults faults;
};

struct ParsedOptions {
  std::optional<Options> options;  // nothing: show `message` and end
  std::string message;             // the help text, or what was wrong
  int exit_code = 0;
};

[[nodiscard]] ParsedOptions ParseOptions(int argc, char** argv);
[[nodiscard]] const char* HelpText();

}  // namespace mirto::sim
