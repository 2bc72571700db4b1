// The register's side of the protocol is arbitrary: Exchange against a scripted port whose replies,
// silences and hang-ups come from the input, on a fake clock (no real waiting).
// Input: byte 0 TimeoutTicks; byte 1 flags (bit 0 log on, bit 1 port refused, bits 2-4 speed code
// 0..7, bits 5-6 port 1..4); byte 2 the request's count; then script operations, one byte each:
//   00nnnnnn  Reply: the next n+1 input bytes
//   01nnnnnn  Silence for n ticks
//   10nnnnnn  wait until the driver has sent n+1 more bytes
//   110000cc  Reply one control byte: ENQ, ACK, NAK or STX
//   110001xx  Reply a well-formed answer block: count from the next byte, data from the input
//   11111111  Hang-up
//   other     Reply the byte itself
// Properties: Exchange returns (libFuzzer's -timeout catches a hang), with 0, 1, 3 or 4; the port is
// opened at most once and closed exactly once after a successful open, and never used while
// closed; the driver sends only ENQ, ACK, NAK and whole request blocks of the caller's frame; at
// most 4 unanswered ENQs' worth of passes and 23 request blocks (11 not acknowledged, 11 whose
// answer failed, 1 whose answer was accepted); no byte outside the frame is touched (heap frame,
// ASan); the request frame stays as it is; results 3 and 4 leave the line untouched and the
// answer frame empty; with the log on, result 0 leaves
// in the frame the last answer block that the log shows acknowledged (its check byte matched),
// never one received after it; result 0 means the answer carries the request's command code (when
// the request has one), and it is the one outcome "answered"; a closing-handshake warning stands
// only beside an answer; results 3 and 4 are "not sent".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "link/exchange.h"
#include "link/exchange_log.h"
#include "link/frame.h"
#include "link/settings.h"
#include "support/fake_clock.h"
#include "support/file_bytes.h"
#include "support/fuzz_check.h"
#include "support/log_reading.h"
#include "support/private_dir.h"
#include "support/scripted_port.h"

namespace {

using mirto::testing::Bytes;
using mirto::testing::Expect;
using mirto::testing::Hangup;
using mirto::testing::Reply;
using mirto::testing::Script;
using mirto::testing::Silence;

constexpr std::uint8_t kControlBytes[] = {mirto::link::kEnq, mirto::link::kAck, mirto::link::kNak,
                                          mirto::link::kStx};

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  [[nodiscard]] bool empty() const { return pos >= size; }
  std::uint8_t Next() { return empty() ? 0 : data[pos++]; }
};

Script ScriptFrom(Input& in, std::size_t& stx_replies) {
  Script script;
  while (!in.empty()) {
    const std::uint8_t op = in.Next();
    const int n = op & 0x3F;
    Bytes bytes;
    switch (op >> 6) {
      case 0:
        for (int i = 0; i <= n && !in.empty(); ++i) bytes.push_back(in.Next());
        script.emplace_back(Reply{bytes});
        break;
      case 1:
        script.emplace_back(Silence{n});
        break;
      case 2:
        script.emplace_back(Expect{Bytes(static_cast<std::size_t>(n) + 1, 0)});
        break;
      default:
        if (op == 0xFF) {
          script.emplace_back(Hangup{});
        } else if ((op & 0x3C) == 0) {
          bytes = {kControlBytes[op & 3]};
          script.emplace_back(Reply{bytes});
        } else if ((op & 0x3C) == 0x04) {
          const std::uint8_t count = in.Next();
          std::uint8_t check = count;
          bytes = {mirto::link::kStx, count};
          for (int i = 0; i < count; ++i) {
            const std::uint8_t b = in.Next();
            bytes.push_back(b);
            check ^= b;
          }
          bytes.push_back(check);
          script.emplace_back(Reply{bytes});
        } else {
          bytes = {op};
          script.emplace_back(Reply{bytes});
        }
        break;
    }
    // Every byte the register sends in this step, for the bound on accepted answers.
    for (const std::uint8_t b : bytes) stx_replies += b == mirto::link::kStx ? 1 : 0;
  }
  return script;
}

struct SentCounts {
  std::size_t enqs = 0;
  std::size_t request_blocks = 0;
};

// Splits what the driver sent into ENQ, ACK, NAK and request blocks; each block must be the
// caller's request.
SentCounts ParseSent(const Bytes& sent, const mirto::link::Frame& request) {
  SentCounts counts;
  std::size_t i = 0;
  while (i < sent.size()) {
    const std::uint8_t b = sent[i];
    if (b == mirto::link::kEnq) {
      ++counts.enqs;
      ++i;
    } else if (b == mirto::link::kAck || b == mirto::link::kNak) {
      ++i;
    } else {
      MIRTO_FUZZ_CHECK(b == mirto::link::kStx);
      const std::size_t count = request[0];
      MIRTO_FUZZ_CHECK(i + count + 3 <= sent.size());
      std::uint8_t check = 0;
      for (std::size_t k = 0; k <= count; ++k) {
        MIRTO_FUZZ_CHECK(sent[i + 1 + k] == request[k]);
        check ^= request[k];
      }
      MIRTO_FUZZ_CHECK(sent[i + count + 2] == check);
      ++counts.request_blocks;
      i += count + 3;
    }
  }
  return counts;
}

// The last answer block that the log shows accepted.
std::optional<Bytes> LastAcceptedBlock(const std::string& log) {
  const std::vector<std::string_view> lines = mirto::testing::LogLines(log);
  std::optional<Bytes> accepted;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto block = mirto::testing::AcceptedBlockAt(lines, i)) accepted = std::move(block);
  }
  return accepted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  Input in{data, size};
  mirto::link::ExchangeSettings settings;
  settings.TimeoutTicks = in.Next();
  const std::uint8_t flags = in.Next();
  settings.LogEnabled = (flags & 0x01) != 0;
  const bool refuse_open = (flags & 0x02) != 0;
  const std::uint8_t speed_code = (flags >> 2) & 0x07;
  const std::uint8_t port_number = static_cast<std::uint8_t>(1 + ((flags >> 5) & 0x03));

  // On the heap, each exactly a frame, so that ASan sees any byte outside them.
  auto request_frame = std::make_unique<mirto::link::Frame>();
  for (std::size_t i = 0; i < request_frame->size(); ++i) (*request_frame)[i] = static_cast<std::uint8_t>(0x30 + i);
  (*request_frame)[0] = in.Next();
  const mirto::link::Frame request = *request_frame;
  auto frame = std::make_unique<mirto::link::Frame>();
  frame->fill(0xAA);

  std::size_t stx_replies = 0;
  Script script = ScriptFrom(in, stx_replies);
  mirto::testing::FakeClock clock(static_cast<std::uint16_t>(data[0] * 257));
  mirto::testing::ScriptedPort port(clock, std::move(script));
  if (refuse_open) port.RefuseOpen();

  const std::filesystem::path log = mirto::fuzz::PrivateDir() / "downlev.log";
  settings.LogPath = log.string();
  mirto::link::LinkDevices devices{port, clock};
  mirto::link::ExchangeReport report;
  const mirto::link::ExchangeResult result =
      mirto::link::Exchange(*request_frame, *frame, port_number, speed_code, settings, devices, &report);
  const std::string log_text = settings.LogEnabled ? mirto::testing::ReadWhole(log) : std::string();
  std::error_code ignored;
  std::filesystem::remove(log, ignored);

  using mirto::link::ExchangeResult;
  MIRTO_FUZZ_CHECK(result == ExchangeResult::Ok || result == ExchangeResult::Failed ||
                   result == ExchangeResult::NoPort || result == ExchangeResult::BadSpeed);
  for (const std::string& fault : port.faults()) {
    // Content differences against the input's "wait for n bytes" steps are expected; misuse is not.
    MIRTO_FUZZ_CHECK(fault.rfind("sent ", 0) == 0);
  }
  MIRTO_FUZZ_CHECK(!port.is_open());
  if (speed_code > mirto::kLastSpeedCode) {
    MIRTO_FUZZ_CHECK(result == ExchangeResult::BadSpeed);
    MIRTO_FUZZ_CHECK(port.open_calls().empty());
  } else if (refuse_open) {
    MIRTO_FUZZ_CHECK(result == ExchangeResult::NoPort);
    MIRTO_FUZZ_CHECK(port.open_calls().size() == 1 && port.closes() == 0);
  } else {
    MIRTO_FUZZ_CHECK(result == ExchangeResult::Ok || result == ExchangeResult::Failed);
    MIRTO_FUZZ_CHECK(port.opens() == 1 && port.closes() == 1);
  }
  if (result == ExchangeResult::NoPort || result == ExchangeResult::BadSpeed) {
    MIRTO_FUZZ_CHECK(port.sent().empty());
    MIRTO_FUZZ_CHECK(*frame == mirto::link::Frame{});  // the answer frame starts empty
  }
  MIRTO_FUZZ_CHECK(*request_frame == request);  // the request stays as it is

  // An answer is this command's: it carries the request's code, or it is no answer at all.
  using mirto::link::ExchangeOutcome;
  if (result == ExchangeResult::Ok && request[0] != 0) {
    MIRTO_FUZZ_CHECK((*frame)[0] >= 1 && (*frame)[1] == request[1]);
  }
  MIRTO_FUZZ_CHECK((result == ExchangeResult::Ok) == (report.outcome == ExchangeOutcome::Answered));
  if (report.closing_fault != mirto::link::ClosingFault::None) MIRTO_FUZZ_CHECK(result == ExchangeResult::Ok);
  if (result == ExchangeResult::NoPort || result == ExchangeResult::BadSpeed) {
    MIRTO_FUZZ_CHECK(report.outcome == ExchangeOutcome::NotSent);
  }

  if (result == ExchangeResult::Ok && settings.LogEnabled) {
    const std::optional<Bytes> accepted = LastAcceptedBlock(log_text);
    MIRTO_FUZZ_CHECK(accepted.has_value());
    MIRTO_FUZZ_CHECK(Bytes(frame->begin(), frame->begin() + static_cast<std::ptrdiff_t>(accepted->size())) == *accepted);
    // Past the answer's count every byte is 0: it was never written.
    for (std::size_t i = accepted->size(); i < frame->size(); ++i) MIRTO_FUZZ_CHECK((*frame)[i] == 0);
  }

  const SentCounts sent = ParseSent(port.sent(), request);
  MIRTO_FUZZ_CHECK(sent.request_blocks <= 23);
  // Nothing the register could have taken: not a single request block went out.
  if (sent.request_blocks == 0) MIRTO_FUZZ_CHECK(report.outcome == ExchangeOutcome::NotSent);
  // Every pass begins with one ENQ and ends in a failure count, an accepted answer (each needs an
  // STX from the register) or the final NAK.
  MIRTO_FUZZ_CHECK(sent.enqs <= 4 + 11 + 11 + stx_replies + 1);
  return 0;
}
