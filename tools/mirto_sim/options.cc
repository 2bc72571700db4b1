/*
 * Turns the command line into an Options value, or into a message and an exit code when the
 * program should end at once. ParseOptions walks the arguments from left to right and stops at the
 * first one it cannot accept. A --fault list is cut at its commas and each item goes to
 * ParseFault, which fills in the one Faults object that repeated --fault options share. Numbers
 * pass through NumberIn, so the same spellings and the same refusal of stray characters hold for
 * all of them.
 */
#include "options.h"

#include <charconv>
#include <string_view>

namespace mirto::sim {
namespace {

// Printed as it stands, line breaks included. The raw string ends at the first closing parenthesis
// directly followed by a double quote, so that pair must not turn up in the text. Nothing ties the
// names and limits here to ParseFault: a change there needs one here too.
constexpr char kHelp[] = R"(Usage: mirto-sim [--speed N] [--pace] [--link PATH] [--fault LIST] [-v]

A virtual cash register on a pseudo-terminal. Prints the terminal's path (the slave side, e.g.
/dev/pts/7) as its first line on standard output and then serves the driver's line protocol until
SIGINT or SIGTERM. Point the driver at it with MIRTO_COM1=PATH (and MIRTO_COM2..4="").

  --speed N     its speed code, 0..6 = 2400, 4800, 9600, 19200, 38400, 57600, 115200 bit/s
                (default 1). It understands only a line set to that speed, 8 data bits, no
                parity, 2 stop bits, raw (no ECHO, ICANON, ISIG, OPOST, ICRNL, INLCR, IGNCR,
                ISTRIP, IXON) and without RTS/CTS flow control; on any other setting, read when
                a byte arrives, it stays silent. Command 0x14 changes the speed code once the
                exchange that carried it is over.
  --pace        send at that speed's line rate: one character every 11 bit times, on absolute
                deadlines, and no reply before the bytes it answers would have arrived. It then
                polls the line without sleeping (one core busy), so that its own wake-ups add
                nothing to what is measured. Without it every reply goes out at once.
  --link PATH   also make a symbolic link PATH to the terminal (an old link there is replaced);
                removed when mirto-sim ends.
  --fault LIST  faults, comma-separated; numbers are decimal or 0x-hexadecimal:
      nak-request:K   the first K request blocks with a good check byte get NAK, not ACK.
      bad-check:K     the first K answer blocks go out with the check byte inverted (XOR 0xFF).
      drop-byte:I     the first answer block that has a byte I leaves it out, once. The block's
                      bytes count from 0: 0 STX, 1 the count N, 2..N+1 the answer, N+2 the check.
      stale-answer    an answer (the device type, 0xFC) is waiting at start: the first ENQ gets
                      ACK and that answer.
      noise           after each NAK that closes an exchange (the first ENQ after the driver's
                      ACK of an answer) it sends 8 garbage bytes (never ENQ, ACK, NAK or STX); the
                      driver must drop them when it next opens the port.
      noise-answer:K  the first K answer blocks are preceded by one garbage byte (0xFF).
      silent          reads and traces, never sends anything.
      ack-forever     every ENQ gets ACK and the answer again (the last one, or the device type
                      before any request), also after the driver acknowledged it.
      delay-answer:MS the answer block follows the ACK to its request after MS milliseconds.
      hang-up[:I]     after I bytes (default 3) of the first answer block it closes the terminal
                      (both sides), removes the link and ends with exit code 0: the driver sees the
                      device hang up, and later opens of the path fail.
      error:CODE:ERR  command CODE is answered with count 2, CODE and the error code ERR, and
                      has no effect (a refused 0x14 keeps the register's speed).
      junk-after-answer:K
                      the first K answers that the driver acknowledged are followed by a junk
                      block: the next ENQ gets ACK and the answer's count, its bytes XOR 0x55 and a
                      wrong check byte, as if the driver's ACK had been lost and the answer came
                      again damaged; the register is idle after it (the next ENQ gets NAK).
      nak-2e[:K]      request blocks of command 0x2E (the field-structure query) get NAK, all of
                      them or the first K: only the pre-queries of 0x1E and 0x1F fail.
      line-ends-in-name
                      the device name (0xFC) is "AB", CR, LF, "CD", Ctrl-Z, "EF".
      silent-after-ack
                      the first request block with a good check byte gets ACK and is carried out
                      (a write is stored), and from then on nothing is ever sent: the register
                      fell silent right after taking the request.
      other-code:K    the first K answer blocks carry another command's code (the request's XOR
                      0x01) with a good check byte.
      answer-twice:K  after the driver acknowledged each of the first K answers, the next ENQ gets
                      ACK and the answer again with its error code changed (XOR 0x01), with a good
                      check byte; the register is idle after it.
      count-up:N      the first answer block's count byte goes out as N (above the real count); its
                      bytes and check byte stay as they were, so the driver waits for bytes that
                      never come.
      random:N[:SEED] on average one byte in N, either way, is dropped, has one bit flipped, or
                      is followed by an inserted random byte; SEED (default 1) makes the faults
                      repeatable. The count of faults goes to standard error at the end.
  -v            trace every byte, with the time since start, on standard error. A byte is
                named ENQ, ACK, NAK or STX only where its place makes it one; the count, data
                and check bytes of a block are shown bare.
  -h, --help    this text.

The register: 0xFC device type with its name; 0x11 full status; 0x2E, 0x1F and 0x1E over
tables 1 (one row: fields 1..3 of 1, 1 and 5 bytes), 2 (30 rows: a 4-byte number and a 21-byte
text), 3 (4 rows: a 40-byte text) and 4 (4 rows: a 2-byte number and a 10-byte text), where
0x1F reads back what 0x1E wrote; 0x14 sets speed and time-out; every other command with a request
length answers error code 0 and zeros in its answer layout; a command without one answers error
code 0x01. Error code 0x02 refuses a missing table, row or field, a wrong length or a value out of
range. A request block that stops for longer than the register's time-out (150 ms, or what 0x14
set) is dropped.
)";

// Gives nothing unless the whole text is one number. from_chars knows no 0x prefix, so it is cut
// off first: "0x1F" gives 31, while "12a" leaves a character over, "0x" has no digits and a value
// too large for long reports an error.
std::optional<long> Number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Both ends are allowed. Number accepts a minus sign, so the lower bound is what keeps negative
// values out.
std::optional<long> NumberIn(std::string_view text, long low, long high) {
  const auto value = Number(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// One item of --fault; false when it is not understood.
bool ParseFault(std::string_view item, Faults& faults) {
  const auto colon = item.find(':');
  const std::string_view name = item.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : item.substr(colon + 1);
  // Tells "hang-up" from "hang-up:". Both have an empty rest, but the second promises a number and
  // is refused for lacking one.
  const bool has_arg = colon != std::string_view::npos;
  // Needs a number from 0 to 1000000 and writes to `into` only on success, so a refused item
  // leaves the default there.
  auto count = [&](int& into) {
    const auto k = has_arg ? NumberIn(rest, 0, 1'000'000) : std::nullopt;
    if (k) into = static_cast<int>(*k);
    return k.has_value();
  };
  if (name == "nak-request") return count(faults.nak_request);
  if (name == "bad-check") return count(faults.bad_check);
  if (name == "noise-answer") return count(faults.noise_answer);
  if (name == "delay-answer") return count(faults.delay_answer_ms);
  if (name == "drop-byte") {
    int index = 0;
    // A block is STX, the count N, N answer bytes and the check byte, so with the largest N, 255,
    // the last index is N+2 = 257. The local variable keeps a larger number out of `faults`.
    if (!count(index) || index > 257) return false;
    faults.drop_byte = index;
    return true;
  }
  if (name == "hang-up") {
    // Used when the item has no number. The limit of 257 is one less than the 258 bytes of the
    // longest possible block.
    int after = 3;
    if (has_arg && (!count(after) || after > 257)) return false;
    faults.hang_up = after;
    return true;
  }
  if (name == "junk-after-answer") return count(faults.junk_after_answer);
  if (name == "other-code") return count(faults.other_code);
  if (name == "answer-twice") return count(faults.answer_twice);
  if (name == "count-up") {
    int count_byte = 0;
    if (!count(count_byte) || count_byte > 255) return false;
    faults.count_up = count_byte;
    return true;
  }
  if (name == "nak-2e") {
    // -1 stands for every such block and is set first; "nak-2e:2" then overwrites it with 2. After
    // a bad number the -1 stays but has no effect, because ParseOptions returns no options on a
    // refusal.
    faults.nak_structure_query = -1;
    return !has_arg || count(faults.nak_structure_query);
  }
  if (name == "random") {
    // For "random:40:7" the rest is "40:7", and this colon splits it into one_in 40 and seed 7. A
    // rate of 0 is refused, since in Faults it means off.
    const auto second = rest.find(':');
    const auto one_in = has_arg ? NumberIn(rest.substr(0, second), 1, 1'000'000) : std::nullopt;
    if (!one_in) return false;
    faults.random_one_in = static_cast<int>(*one_in);
    // Without a seed random_seed keeps its value: 1, or what an earlier random item set.
    if (second == std::string_view::npos) return true;
    const auto seed = NumberIn(rest.substr(second + 1), 0, 0xFFFFFFFF);
    if (!seed) return false;
    faults.random_seed = static_cast<std::uint32_t>(*seed);
    return true;
  }
  if (name == "error") {
    const auto second = rest.find(':');
    if (!has_arg || second == std::string_view::npos) return false;
    const auto code = NumberIn(rest.substr(0, second), 0, 255);
    const auto error = NumberIn(rest.substr(second + 1), 0, 255);
    if (!code || !error) return false;
    // Items add up: "error:0x11:5" appends the pair 17 and 5, and naming a command twice keeps two
    // entries.
    faults.errors.emplace_back(static_cast<std::uint8_t>(*code), static_cast<std::uint8_t>(*error));
    return true;
  }
  // From here on the names are plain switches, so "noise:3" is refused rather than read as
  // "noise". A name that takes a number must be tested above this line.
  if (has_arg) return false;
  // The single = is meant: it sets the switch and returns true, which tells the caller that the
  // item was understood.
  if (name == "stale-answer") return faults.stale_answer = true;
  if (name == "noise") return faults.noise = true;
  if (name == "silent") return faults.silent = true;
  if (name == "ack-forever") return faults.ack_forever = true;
  if (name == "line-ends-in-name") return faults.line_ends_in_name = true;
  if (name == "silent-after-ack") return faults.silent_after_ack = true;
  return false;
}

// Exit code 2 also picks the stream: Main prints the message to standard error for any code but 0.
ParsedOptions Wrong(const std::string& what) {
  return {std::nullopt, "mirto-sim: " + what + " (see --help)\n", 2};
}

}  // namespace

const char* HelpText() { return kHelp; }

ParsedOptions ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it again as an
    // option. Whatever follows is taken, even a "-v" after "--link".
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    // Help wins only over what comes after it; a wrong argument before it has already ended the
    // parse.
    if (arg == "-h" || arg == "--help") return {std::nullopt, kHelp, 0};
    if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--pace") {
      options.pace = true;
    } else if (arg == "--speed") {
      const auto text = value();
      const auto code = text ? NumberIn(*text, kFirstSpeedCode, kLastSpeedCode) : std::nullopt;
      if (!code) {
        return Wrong("--speed takes a speed code " + std::to_string(kFirstSpeedCode) + ".." + std::to_string(kLastSpeedCode));
      }
      options.speed_code = static_cast<std::uint8_t>(*code);
    } else if (arg == "--link") {
      const auto text = value();
      // An empty path is refused because Main reads an empty link as none requested.
      if (!text || text->empty()) return Wrong("--link takes a path");
      options.link = std::string(*text);
    } else if (arg == "--fault") {
      const auto text = value();
      if (!text) return Wrong("--fault takes a list");
      std::string_view list = *text;
      // An empty list or a trailing comma ends the loop quietly: "noise," leaves nothing after the
      // first item. An empty item before a comma, as in "noise,,silent", reaches ParseFault and is
      // refused.
      while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        if (!ParseFault(item, options.faults)) return Wrong("unknown fault '" + std::string(item) + "'");
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
    } else {
      return Wrong("unknown argument '" + std::string(arg) + "'");
    }
  }
  return {options, {}, 0};
}

}  // namespace mirto::sim
