/*
 * Cuts a byte stream that arrives in chunks of any size into numbered lines without keeping more
 * than about one line's limit. Feed splits at LF, passes each piece to Append and each completed
 * line to Emit; Finish comes last and hands out a line left without LF.
 */
#include "input_lines.h"

namespace mirto::ctl {

void LineSplitter::Append(std::string_view piece) {
  pending_ = pending_ || !piece.empty();
  current_.length += piece.size();
  if (current_.too_long) return;
  // One byte over the limit is kept for a moment: it may be the CR of a CR LF.
  if (current_.text.size() + piece.size() > max_bytes_ + 1) {
    current_.too_long = true;
    current_.text.clear();
    current_.text.shrink_to_fit();
    return;
  }
  current_.text.append(piece);
}

void LineSplitter::Emit(const Sink& sink) {
  if (!current_.text.empty() && current_.text.back() == '\r') {
    current_.text.pop_back();
    --current_.length;
  } else if (current_.too_long && current_.length > 0 && last_was_cr_) {
    // The text of a too long line is gone, so last_was_cr_ alone tells that its final byte was a
    // CR not to be counted.
    --current_.length;
  }
  if (!current_.too_long && current_.text.size() > max_bytes_) {
    current_.too_long = true;
    current_.text.clear();
  }
  current_.number = ++number_;
  sink(current_);
  current_ = InputLine{};
  pending_ = false;
  last_was_cr_ = false;
}

void LineSplitter::Feed(std::string_view chunk, const Sink& sink) {
  while (!chunk.empty()) {
    const std::size_t lf = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, lf);
    Append(piece);
    if (!piece.empty()) last_was_cr_ = piece.back() == '\r';
    if (lf == std::string_view::npos) return;
    Emit(sink);
    chunk.remove_prefix(lf + 1);
  }
}

void LineSplitter::Finish(const Sink& sink) {
  if (pending_) Emit(sink);
}

}  // namespace mirto::ctl
