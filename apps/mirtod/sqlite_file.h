// What the journal and the MQTT store share of SQLite: opening a file as both keep it (write-ahead
// log, full sync, a busy wait, no symbolic links followed), checking a stored file before it is
// trusted, running a script, a statement finalized however a function leaves, and the statements
// a connection runs for every command, prepared once and kept.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirto::daemon::sqlite {

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

// A statement from a StatementCache, for one use: reset, with its bindings cleared, however the
// scope is left, so that it holds no read transaction open and lends nothing to the next use.
// `stmt` is null when the statement could not be prepared (sqlite3_errmsg says why).
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  explicit CachedStatement(sqlite3_stmt* prepared) : stmt(prepared) {}
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();
};

// Compiling a statement costs more CPU than running the journal's small ones: each text is
// prepared at its first use and kept until Clear (due before the connection is closed, which
// refuses while statements remain). Not thread-safe: its owner's lock covers it, and a statement
// is in use by one caller at a time.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  [[nodiscard]] CachedStatement Get(std::string_view sql);
  void Clear();

 private:
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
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
