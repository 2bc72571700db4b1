// What the journal and the MQTT store share of SQLite: opening a file as both keep it (write-ahead
// log, full sync, a busy wait, no symbolic links followed), checking a stored file before it is
// trusted, running a script, and a statement finalized however a function leaves.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <variant>

namespace mirto::daemon::sqlite {

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

// The text of a column; "" for NULL.
[[nodiscard]] std::string Column(sqlite3_stmt* stmt, int column);
void BindText(sqlite3_stmt* stmt, int index, const std::string& text);
// Runs `sql` (one or more statements); the error message when it failed.
[[nodiscard]] std::optional<std::string> Exec(sqlite3* db, const char* sql);
// SQLite's message with the system's reason when there is one ("disk I/O error (File too large)").
[[nodiscard]] std::string Error(sqlite3* db);
// Opens `path` (creating it when `create`); the caller owns the handle. The error is SQLite's
// message, without the path.
[[nodiscard]] std::variant<sqlite3*, std::string> OpenFile(const std::string& path, bool create);
// The pragmas both keep (write-ahead log, full sync), then `schema`.
[[nodiscard]] std::optional<std::string> Prepare(sqlite3* db, const char* schema);
// Opens (creates) `path` and applies `schema` after the pragmas.
[[nodiscard]] std::variant<sqlite3*, std::string> Open(const std::string& path, const char* schema);
// SQLite's own check of every page, index and constraint; what it found, when it found anything.
[[nodiscard]] std::optional<std::string> IntegrityFault(sqlite3* db);

}  // namespace mirto::daemon::sqlite
