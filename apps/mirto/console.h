// The console in place of the DOS screen: the screen model (screen.h) plus one of two ways to
// show it on standard output.
//   Terminal: ANSI sequences clear the screen and move the cursor, so a text written at a saved
//     position overwrites the one before it, as on DOS.
//   Plain (a pipe, a file, a calling program): no escape sequence at all. A row is printed, with
//     "\n", when a line end moves the cursor down off it; Flush prints the cursor's row if it was
//     written since. Clearing prints nothing.
// Texts come in as code page 866 and go out as UTF-8, or unchanged when the locale's character
// set is code page 866 itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "screen.h"

namespace mirto::frontend {

enum class Rendering : std::uint8_t { Terminal, Plain };
enum class Charset : std::uint8_t { Utf8, Cp866 };

class Console {
 public:
  // Receives the converted output, in order.
  using Sink = std::function<void(std::string_view)>;

  Console(Rendering rendering, Charset charset, int columns, int rows, Sink sink);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Clear();
  // Writes at the cursor; a text that reaches the right edge goes on at column 1 of the next row.
  void Write(std::string_view cp866);
  void LineEnd();
  [[nodiscard]] CursorPosition Cursor() const { return screen_.cursor(); }
  void MoveCursor(CursorPosition position);
  // At the end of the program: ends the cursor's row if it was written since it was last shown,
  // so nothing stays unprinted and what follows starts on a row of its own.
  void Flush();

  [[nodiscard]] const Screen& screen() const { return screen_; }

 private:
  void Emit(std::string_view cp866);
  void EndRow();

  Rendering rendering_;
  Charset charset_;
  Screen screen_;
  Sink sink_;
};

// "CP866" and "IBM866" (any letter case) are code page 866; everything else gets UTF-8.
[[nodiscard]] Charset CharsetOfCodeset(std::string_view codeset);

// The console on standard output, made on first use (terminal or not, its rows, the locale's
// character set) and made the active console.
[[nodiscard]] Console& StandardConsole();
// The console that ParameterError writes to and that the error stop flushes before its message.
void UseConsole(Console& console);
[[nodiscard]] Console& ActiveConsole();

}  // namespace mirto::frontend
