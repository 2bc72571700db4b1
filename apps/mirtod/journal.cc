#include "journal.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <functional>

#include "line_digest.h"
#include "masking.h"
#include "sqlite_file.h"

namespace mirto::daemon {
namespace {

using sqlite::BindText;
using sqlite::CachedStatement;
using sqlite::Column;
using sqlite::Statement;

constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS commands (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT UNIQUE,
  device TEXT NOT NULL,
  code INTEGER NOT NULL,
  line TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('sending', 'completed', 'unknown')),
  result TEXT,
  trace TEXT,
  created_ms INTEGER NOT NULL,
  completed_ms INTEGER
);
)";

// The line digest's column, added to a journal made before it. Deleted and rewritten rows are
// overwritten in the file, so that a hidden password does not linger in its free pages.
std::optional<std::string> PrepareLineColumns(sqlite3* db) {
  if (auto error = sqlite::Exec(db, "PRAGMA secure_delete = ON")) return error;
  Statement s;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info('commands') WHERE name = 'line_digest'", -1, &s.stmt,
                         nullptr) != SQLITE_OK) {
    return std::string(sqlite3_errmsg(db));
  }
  const int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_ROW) return std::nullopt;
  if (rc != SQLITE_DONE) return std::string(sqlite3_errmsg(db));
  return sqlite::Exec(db, "ALTER TABLE commands ADD COLUMN line_digest TEXT");
}

}  // namespace

std::variant<std::unique_ptr<Journal>, std::string> Journal::Open(const std::string& path) {
  std::variant<sqlite3*, std::string> opened = sqlite::Open(path, kSchema);
  if (auto* error = std::get_if<std::string>(&opened)) return "journal " + path + ": " + *error;
  sqlite3* db = std::get<sqlite3*>(opened);
  std::unique_ptr<Journal> journal(new Journal(db));
  // journal_mode answers with the mode it got; a file system without WAL must not pass unseen.
  Statement s;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s.stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_ROW || Column(s.stmt, 0) != "wal") {
    return "journal " + path + ": the file system does not allow write-ahead logging";
  }
  if (auto error = PrepareLineColumns(db)) return "journal " + path + ": " + *error;
  return journal;
}

Journal::~Journal() {
  statements_.Clear();
  sqlite3_close(db_);
}

std::string Journal::Error() const { return sqlite3_errmsg(db_); }

std::optional<std::string> Journal::Run(const char* sql) { return sqlite::Exec(db_, sql); }

std::vector<Entry> Journal::Query(const char* sql, const std::function<void(sqlite3_stmt*)>& bind, bool with_trace) {
  std::vector<Entry> entries;
  const CachedStatement s = statements_.Get(sql);
  if (s.stmt == nullptr) return entries;
  bind(s.stmt);
  while (sqlite3_step(s.stmt) == SQLITE_ROW) {
    if (sqlite3_column_count(s.stmt) < 11) continue;
    Entry e;
    e.id = sqlite3_column_int64(s.stmt, 0);
    e.key = Column(s.stmt, 1);
    e.device = Column(s.stmt, 2);
    e.code = sqlite3_column_int(s.stmt, 3);
    e.line = Column(s.stmt, 4);
    e.state = Column(s.stmt, 5);
    e.result = Column(s.stmt, 6);
    if (with_trace) e.trace = Column(s.stmt, 7);
    e.created_ms = sqlite3_column_int64(s.stmt, 8);
    e.completed_ms = sqlite3_column_int64(s.stmt, 9);
    e.line_digest = Column(s.stmt, 10);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<std::string> Journal::HideLines(const std::string& secret) {
  const std::lock_guard lock(mutex_);
  line_secret_ = secret;
  std::vector<std::pair<std::int64_t, std::string>> old;
  {
    Statement s;
    if (sqlite3_prepare_v2(db_, "SELECT id, line FROM commands WHERE line_digest IS NULL", -1, &s.stmt, nullptr) !=
        SQLITE_OK) {
      return Error();
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) old.emplace_back(sqlite3_column_int64(s.stmt, 0), Column(s.stmt, 1));
    if (rc != SQLITE_DONE) return Error();
  }
  if (old.empty()) return std::nullopt;
  if (auto error = Run("BEGIN IMMEDIATE")) return error;
  Statement update;
  if (sqlite3_prepare_v2(db_, "UPDATE commands SET line = ?, line_digest = ? WHERE id = ?", -1, &update.stmt,
                         nullptr) != SQLITE_OK) {
    const std::string error = Error();
    (void)Run("ROLLBACK");
    return error;
  }
  for (const auto& [id, line] : old) {
    sqlite3_reset(update.stmt);
    BindText(update.stmt, 1, HiddenLine(line));
    BindText(update.stmt, 2, LineDigest(secret, line));
    sqlite3_bind_int64(update.stmt, 3, id);
    if (sqlite3_step(update.stmt) != SQLITE_DONE) {
      const std::string error = Error();
      (void)Run("ROLLBACK");
      return error;
    }
  }
  return Run("COMMIT");
}

bool Journal::SameLine(const Entry& entry, const std::string& line) const {
  if (entry.line_digest.empty()) return entry.line == line;  // a row whose line was never hidden
  const std::string digest = LineDigest(line_secret_, line);
  return digest.size() == entry.line_digest.size() &&
         CRYPTO_memcmp(digest.data(), entry.line_digest.data(), digest.size()) == 0;
}

int Journal::MarkInterrupted() {
  const std::lock_guard lock(mutex_);
  if (Run("UPDATE commands SET state = 'unknown' WHERE state = 'sending'")) return 0;
  return sqlite3_changes(db_);
}

std::variant<std::int64_t, std::string> Journal::BeginSending(const std::string& key, const std::string& device,
                                                              int code, const std::string& line, std::int64_t now_ms) {
  const std::lock_guard lock(mutex_);
  const CachedStatement s = statements_.Get(
      "INSERT INTO commands (key, device, code, line, state, created_ms, line_digest) "
      "VALUES (?, ?, ?, ?, 'sending', ?, ?)");
  if (s.stmt == nullptr) return Error();
  if (key.empty()) {
    sqlite3_bind_null(s.stmt, 1);
  } else {
    BindText(s.stmt, 1, key);
  }
  BindText(s.stmt, 2, device);
  sqlite3_bind_int(s.stmt, 3, code);
  BindText(s.stmt, 4, HiddenLine(line));
  sqlite3_bind_int64(s.stmt, 5, now_ms);
  BindText(s.stmt, 6, LineDigest(line_secret_, line));
  const int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_CONSTRAINT) return std::string("key taken");
  if (rc != SQLITE_DONE) return Error();
  return sqlite3_last_insert_rowid(db_);
}

std::optional<std::string> Journal::Complete(std::int64_t id, const std::string& result_json,
                                             const std::string& trace_json, std::int64_t now_ms, bool unknown) {
  const std::lock_guard lock(mutex_);
  const CachedStatement s =
      statements_.Get(unknown ? "UPDATE commands SET state = 'unknown', result = ?, trace = ?, completed_ms = ? WHERE id = ?"
                              : "UPDATE commands SET state = 'completed', result = ?, trace = ?, completed_ms = ? WHERE id = ?");
  if (s.stmt == nullptr) return Error();
  BindText(s.stmt, 1, result_json);
  if (trace_json.empty()) {
    sqlite3_bind_null(s.stmt, 2);
  } else {
    BindText(s.stmt, 2, trace_json);
  }
  sqlite3_bind_int64(s.stmt, 3, now_ms);
  sqlite3_bind_int64(s.stmt, 4, id);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) return Error();
  return std::nullopt;
}

std::optional<std::string> Journal::Withdraw(std::int64_t id) {
  const std::lock_guard lock(mutex_);
  Statement s;
  if (sqlite3_prepare_v2(db_, "DELETE FROM commands WHERE id = ? AND state = 'sending'", -1, &s.stmt, nullptr) !=
      SQLITE_OK) {
    return Error();
  }
  sqlite3_bind_int64(s.stmt, 1, id);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) return Error();
  return std::nullopt;
}

namespace {
constexpr char kColumns[] =
    "id, key, device, code, line, state, result, trace, created_ms, completed_ms, line_digest";
}

std::optional<Entry> Journal::FindKey(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const std::string sql = std::string("SELECT ") + kColumns + " FROM commands WHERE key = ?";
  auto entries = Query(sql.c_str(), [&](sqlite3_stmt* s) { BindText(s, 1, key); }, true);
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front());
}

std::optional<Entry> Journal::FindId(std::int64_t id) {
  const std::lock_guard lock(mutex_);
  const std::string sql = std::string("SELECT ") + kColumns + " FROM commands WHERE id = ?";
  auto entries = Query(sql.c_str(), [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); }, true);
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front());
}

std::vector<Entry> Journal::List(std::int64_t since, int limit) {
  const std::lock_guard lock(mutex_);
  const std::string sql = std::string("SELECT ") + kColumns + " FROM commands WHERE id > ? ORDER BY id LIMIT ?";
  return Query(
      sql.c_str(),
      [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, since);
        sqlite3_bind_int(s, 2, limit);
      },
      false);
}

std::vector<Entry> Journal::Page(const JournalQuery& query) {
  const std::lock_guard lock(mutex_);
  const std::string where = std::string("SELECT ") + kColumns +
                            " FROM commands WHERE (?1 = '' OR device = ?1) AND (?2 = '' OR instr(key, ?2) > 0) "
                            "AND id > ?3 AND id < ?4 ORDER BY id ";
  const std::string sql = where + (query.before ? "DESC" : "ASC") + " LIMIT ?5";
  return Query(
      sql.c_str(),
      [&](sqlite3_stmt* s) {
        BindText(s, 1, query.device);
        BindText(s, 2, query.key_part);
        sqlite3_bind_int64(s, 3, query.before ? 0 : query.since);
        sqlite3_bind_int64(s, 4, query.before.value_or(INT64_MAX));
        sqlite3_bind_int(s, 5, query.limit);
      },
      false);
}

std::int64_t Journal::LastId() {
  const std::lock_guard lock(mutex_);
  Statement s;
  if (sqlite3_prepare_v2(db_, "SELECT COALESCE(MAX(id), 0) FROM commands", -1, &s.stmt, nullptr) != SQLITE_OK) return 0;
  return sqlite3_step(s.stmt) == SQLITE_ROW ? sqlite3_column_int64(s.stmt, 0) : 0;
}

int Journal::Prune(int days, int rows, std::int64_t now_ms) {
  const std::lock_guard lock(mutex_);
  int pruned = 0;
  if (days > 0) {
    Statement s;
    if (sqlite3_prepare_v2(db_, "DELETE FROM commands WHERE state = 'completed' AND created_ms < ?", -1, &s.stmt,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(s.stmt, 1, now_ms - static_cast<std::int64_t>(days) * 86'400'000);
      if (sqlite3_step(s.stmt) == SQLITE_DONE) pruned += sqlite3_changes(db_);
    }
  }
  if (rows > 0) {
    Statement s;
    const char* sql =
        "DELETE FROM commands WHERE state = 'completed' AND id NOT IN "
        "(SELECT id FROM commands WHERE state = 'completed' ORDER BY id DESC LIMIT ?)";
    if (sqlite3_prepare_v2(db_, sql, -1, &s.stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_int(s.stmt, 1, rows);
      if (sqlite3_step(s.stmt) == SQLITE_DONE) pruned += sqlite3_changes(db_);
    }
  }
  return pruned;
}

}  // namespace mirto::daemon
