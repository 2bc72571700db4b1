/*
 * Holds at least one text row and a cursor kept inside the rows, so Put can index without a check.
 * Put reports a full row but leaves the line end to its caller. LineEnd then moves down or
 * scrolls.
 */
#include "screen.h"

#include <algorithm>

namespace mirto::frontend {

Screen::Screen(int columns, int rows) : columns_(std::max(columns, 1)), rows_(std::max(rows, 1)) { Clear(); }

Screen::Line Screen::BlankLine() const { return Line{std::string(static_cast<std::size_t>(columns_), ' '), 0, false}; }

void Screen::Clear() {
  lines_.assign(static_cast<std::size_t>(rows_), BlankLine());
  cursor_ = {};
}

bool Screen::Put(char c) {
  Line& line = lines_[static_cast<std::size_t>(cursor_.row - 1)];
  line.cells[static_cast<std::size_t>(cursor_.column - 1)] = c;
  // Writing left of earlier text must not shorten the row: after column 10, a write at column 3
  // keeps 10.
  line.rightmost = std::max(line.rightmost, cursor_.column);
  line.changed = true;
  if (cursor_.column == columns_) return true;
  ++cursor_.column;
  return false;
}

void Screen::LineEnd() {
  cursor_.column = 1;
  if (cursor_.row < rows_) {
    ++cursor_.row;
    return;
  }
  // Rows shift together with their changed marks; with 25 rows, old row 25 becomes 24 and the
  // cursor stays on 25.
  lines_.erase(lines_.begin());
  lines_.push_back(BlankLine());
}

void Screen::MoveCursor(CursorPosition position) {
  cursor_.column = std::clamp(position.column, 1, columns_);
  cursor_.row = std::clamp(position.row, 1, rows_);
}

std::string Screen::Row(int row) const {
  if (row < 1 || row > rows_) return {};
  const Line& line = lines_[static_cast<std::size_t>(row - 1)];
  return line.cells.substr(0, static_cast<std::size_t>(line.rightmost));
}

bool Screen::Changed(int row) const {
  return row >= 1 && row <= rows_ && lines_[static_cast<std::size_t>(row - 1)].changed;
}

void Screen::MarkShown(int row) {
  if (row >= 1 && row <= rows_) lines_[static_cast<std::size_t>(row - 1)].changed = false;
}

}  // namespace mirto::frontend
