// The screen as the driver sees it, in place of the DOS text screen: rows of code page 866
// characters and a cursor, columns and rows counted from 1, column 1 row 1 the top left corner.
// Pure data, no output: the console (console.h) shows it on a terminal or a pipe.
#pragma once

#include <string>
#include <vector>

namespace mirto::frontend {

struct CursorPosition {
  int column = 1;
  int row = 1;
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};

class Screen {
 public:
  Screen(int columns, int rows);

  [[nodiscard]] int columns() const { return columns_; }
  [[nodiscard]] int rows() const { return rows_; }
  [[nodiscard]] CursorPosition cursor() const { return cursor_; }

  // Every row blank and unwritten, the cursor at column 1, row 1.
  void Clear();
  // Puts one character at the cursor and moves the cursor one column right. On the last column
  // the cursor stays and the result is true: the row is full, and the caller ends the line.
  [[nodiscard]] bool Put(char c);
  // Column 1 of the next row; on the last row every row moves up one and the last row is blank.
  void LineEnd();
  // Outside the screen counts as its nearest edge.
  void MoveCursor(CursorPosition position);

  // A row from column 1 to the rightmost column written since it was last cleared, blanks where
  // nothing was written; empty when nothing was written.
  [[nodiscard]] std::string Row(int row) const;
  // Whether the row was written since it was cleared or marked shown.
  [[nodiscard]] bool Changed(int row) const;
  void MarkShown(int row);

 private:
  struct Line {
    std::string cells;
    int rightmost = 0;  // 0: nothing written
    bool changed = false;
  };
  [[nodiscard]] Line BlankLine() const;

  int columns_;
  int rows_;
  std::vector<Line> lines_;
  CursorPosition cursor_;
};

}  // namespace mirto::frontend
