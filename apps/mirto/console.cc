#include "console.h"

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <utility>

#include "io_error_stop.h"
#include "mirto/mirto.hpp"
#include "files/write_all.h"

namespace mirto::frontend {
namespace {

constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 25;  // the DOS screen, when the terminal does not say

Console* g_active = nullptr;

void FlushActiveConsole() {
  if (g_active != nullptr) g_active->Flush();
}

void WriteToStandardOutput(std::string_view bytes) {
  (void)files::WriteAll(STDOUT_FILENO, bytes);  // nowhere left to show the screen: the run itself goes on
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Asks the user's locale once and puts the program back to the "C" locale, so that nothing else
// in the driver depends on it.
Charset LocaleCharset() {
  std::string previous = setlocale(LC_CTYPE, nullptr);
  Charset charset = Charset::Utf8;
  if (setlocale(LC_CTYPE, "") != nullptr) charset = CharsetOfCodeset(nl_langinfo(CODESET));
  setlocale(LC_CTYPE, previous.c_str());
  return charset;
}

}  // namespace

Console::Console(Rendering rendering, Charset charset, int columns, int rows, Sink sink)
    : rendering_(rendering), charset_(charset), screen_(columns, rows), sink_(std::move(sink)) {}

Console::~Console() {
  if (g_active == this) g_active = nullptr;
}

void Console::Emit(std::string_view cp866) {
  if (cp866.empty()) return;
  if (charset_ == Charset::Cp866) {
    sink_(cp866);
  } else {
    sink_(Cp866ToUtf8(cp866));
  }
}

void Console::Clear() {
  screen_.Clear();
  if (rendering_ == Rendering::Terminal) Emit("\x1b[H\x1b[2J");
}

void Console::Write(std::string_view cp866) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < cp866.size(); ++i) {
    if (!screen_.Put(cp866[i])) continue;
    // The row is full: what was written of it goes out, then the line ends as on DOS.
    if (rendering_ == Rendering::Terminal) Emit(cp866.substr(start, i + 1 - start));
    start = i + 1;
    EndRow();
  }
  if (rendering_ == Rendering::Terminal) Emit(cp866.substr(start));
}

void Console::EndRow() {
  int row = screen_.cursor().row;
  if (rendering_ == Rendering::Terminal) {
    Emit("\r\n");
  } else {
    std::string line = screen_.Row(row);
    line += '\n';
    Emit(line);
  }
  screen_.MarkShown(row);
  screen_.LineEnd();
}

void Console::LineEnd() { EndRow(); }

void Console::MoveCursor(CursorPosition position) {
  screen_.MoveCursor(position);
  if (rendering_ == Rendering::Terminal) {
    char sequence[32];
    std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", screen_.cursor().row, screen_.cursor().column);
    Emit(sequence);
  }
}

void Console::Flush() {
  if (screen_.Changed(screen_.cursor().row)) EndRow();
}

Charset CharsetOfCodeset(std::string_view codeset) {
  return EqualsIgnoringCase(codeset, "CP866") || EqualsIgnoringCase(codeset, "IBM866") ? Charset::Cp866
                                                                                       : Charset::Utf8;
}

Console& StandardConsole() {
  static Console* console = [] {
    Rendering rendering = Rendering::Plain;
    int columns = kDefaultColumns;
    int rows = kDefaultRows;
    if (::isatty(STDOUT_FILENO) == 1) {
      rendering = Rendering::Terminal;
      struct winsize size = {};
      if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        if (size.ws_row > 0) rows = size.ws_row;
        if (size.ws_col > 0) columns = size.ws_col;
      }
    }
    // Lives to the very end, so the error stop can still flush it.
    return new Console(rendering, LocaleCharset(), columns, rows, WriteToStandardOutput);
  }();
  if (g_active == nullptr) UseConsole(*console);
  return *console;
}

void UseConsole(Console& console) {
  g_active = &console;
  SetConsoleFlush(FlushActiveConsole);
}

Console& ActiveConsole() { return g_active != nullptr ? *g_active : StandardConsole(); }

}  // namespace mirto::frontend
