// Standard input of `mirtoctl run`, cut into lines with bounded memory: a line ends at LF (a CR
// right before it belongs to the line end), and a line longer than the limit is not kept: the rest
// of it is skipped as it arrives and the line is reported as too long, so however long the input,
// no more than one line's limit is held.
//
//   LineSplitter lines(kMaxLineBytes);
//   lines.Feed(chunk, [](const InputLine& line) { ... });   // as often as chunks arrive
//   lines.Finish([](const InputLine& line) { ... });        // at the end: a last line without LF
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mirto::ctl {

inline constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024;

struct InputLine {
  std::uint64_t number = 0;  // 1-based
  std::string text;          // without its line end; empty when too long
  bool too_long = false;
  std::uint64_t length = 0;  // bytes the line had, line end not counted
};

class LineSplitter {
 public:
  using Sink = std::function<void(const InputLine&)>;

  explicit LineSplitter(std::size_t max_bytes = kMaxLineBytes) : max_bytes_(max_bytes) {}

  void Feed(std::string_view chunk, const Sink& sink);
  void Finish(const Sink& sink);

  // Lines handed out so far.
  [[nodiscard]] std::uint64_t lines() const { return number_; }

 private:
  void Append(std::string_view piece);
  void Emit(const Sink& sink);

  std::size_t max_bytes_;
  std::uint64_t number_ = 0;
  InputLine current_;
  bool pending_ = false;      // bytes of an unfinished line have arrived
  bool last_was_cr_ = false;  // the last byte of the unfinished line is a CR
};

}  // namespace mirto::ctl
