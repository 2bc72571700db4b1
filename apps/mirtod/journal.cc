#include "journal.h"

#include <functional>

namespace mirto::daemon {
namespace {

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
CREATE TABLE IF NOT EXISTS outbox_acks (
  outbox TEXT NOT NULL,
  id INTEGER NOT NULL,
  PRIMARY KEY (outbox, id)
) WITHOUT ROWID;
)";

// Finalizes a statement however the function leaves.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::string Column(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::variant<std::unique_ptr<Journal>, std::string> Journal::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string error = "journal " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot be opened");
    sqlite3_close(db);
    return error;
  }
  std::unique_ptr<Journal> journal(new Journal(db));
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", kSchema}) {
    if (auto error = journal->Run(sql)) return "journal " + path + ": " + *error;
  }
  // journal_mode answers with the mode it got; a file system without WAL must not pass unseen.
  Statement s;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s.stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_ROW || Column(s.stmt, 0) != "wal") {
    return "journal " + path + ": the file system does not allow write-ahead logging";
  }
  return journal;
}

Journal::~Journal() { sqlite3_close(db_); }

std::string Journal::Error() const { return sqlite3_errmsg(db_); }

std::optional<std::string> Journal::Run(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : Error();
    sqlite3_free(message);
    return error;
  }
  return std::nullopt;
}

std::vector<Entry> Journal::Query(const char* sql, const std::function<void(sqlite3_stmt*)>& bind, bool with_trace) {
  std::vector<Entry> entries;
  Statement s;
  if (sqlite3_prepare_v2(db_, sql, -1, &s.stmt, nullptr) != SQLITE_OK) return entries;
  bind(s.stmt);
  while (sqlite3_step(s.stmt) == SQLITE_ROW) {
    if (sqlite3_column_count(s.stmt) < 10) continue;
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
    entries.push_back(std::move(e));
  }
  return entries;
}

int Journal::MarkInterrupted() {
  const std::lock_guard lock(mutex_);
  if (Run("UPDATE commands SET state = 'unknown' WHERE state = 'sending'")) return 0;
  return sqlite3_changes(db_);
}

std::variant<std::int64_t, std::string> Journal::BeginSending(const std::string& key, const std::string& device,
                                                              int code, const std::string& line, std::int64_t now_ms) {
  const std::lock_guard lock(mutex_);
  Statement s;
  const char* sql =
      "INSERT INTO commands (key, device, code, line, state, created_ms) VALUES (?, ?, ?, ?, 'sending', ?)";
  if (sqlite3_prepare_v2(db_, sql, -1, &s.stmt, nullptr) != SQLITE_OK) return Error();
  if (key.empty()) {
    sqlite3_bind_null(s.stmt, 1);
  } else {
    BindText(s.stmt, 1, key);
  }
  BindText(s.stmt, 2, device);
  sqlite3_bind_int(s.stmt, 3, code);
  BindText(s.stmt, 4, line);
  sqlite3_bind_int64(s.stmt, 5, now_ms);
  const int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_CONSTRAINT) return std::string("key taken");
  if (rc != SQLITE_DONE) return Error();
  return sqlite3_last_insert_rowid(db_);
}

std::optional<std::string> Journal::Complete(std::int64_t id, const std::string& result_json,
                                             const std::string& trace_json, std::int64_t now_ms) {
  const std::lock_guard lock(mutex_);
  Statement s;
  const char* sql = "UPDATE commands SET state = 'completed', result = ?, trace = ?, completed_ms = ? WHERE id = ?";
  if (sqlite3_prepare_v2(db_, sql, -1, &s.stmt, nullptr) != SQLITE_OK) return Error();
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
constexpr char kColumns[] = "id, key, device, code, line, state, result, trace, created_ms, completed_ms";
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
  if (pruned > 0) (void)Run("DELETE FROM outbox_acks WHERE id NOT IN (SELECT id FROM commands)");
  return pruned;
}

std::vector<Entry> Journal::Unacknowledged(const std::string& outbox, const std::string& device, int limit) {
  const std::lock_guard lock(mutex_);
  const std::string sql = std::string("SELECT ") + kColumns +
                          " FROM commands c WHERE device = ? AND state IN ('completed', 'unknown') AND NOT EXISTS "
                          "(SELECT 1 FROM outbox_acks a WHERE a.outbox = ? AND a.id = c.id) ORDER BY id LIMIT ?";
  return Query(
      sql.c_str(),
      [&](sqlite3_stmt* s) {
        BindText(s, 1, device);
        BindText(s, 2, outbox);
        sqlite3_bind_int(s, 3, limit);
      },
      false);
}

std::optional<std::string> Journal::Acknowledge(const std::string& outbox, std::int64_t id) {
  const std::lock_guard lock(mutex_);
  Statement s;
  if (sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO outbox_acks (outbox, id) VALUES (?, ?)", -1, &s.stmt, nullptr) !=
      SQLITE_OK) {
    return Error();
  }
  BindText(s.stmt, 1, outbox);
  sqlite3_bind_int64(s.stmt, 2, id);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) return Error();
  return std::nullopt;
}

}  // namespace mirto::daemon
