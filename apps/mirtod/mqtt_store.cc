#include "mqtt_store.h"

namespace mirto::daemon {
namespace {

constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS mqtt_inbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  device TEXT NOT NULL,
  key TEXT NOT NULL,
  body TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mqtt_outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  device TEXT NOT NULL,
  payload TEXT NOT NULL
);
)";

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

std::variant<std::unique_ptr<MqttStore>, std::string> MqttStore::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string error = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot be opened");
    sqlite3_close(db);
    return error;
  }
  std::unique_ptr<MqttStore> store(new MqttStore(db));
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", kSchema}) {
    if (auto error = store->Run(sql)) return path + ": " + *error;
  }
  return store;
}

MqttStore::~MqttStore() { sqlite3_close(db_); }

std::optional<std::string> MqttStore::Run(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return error;
  }
  return std::nullopt;
}

std::vector<InboxRow> MqttStore::Inbox() {
  std::vector<InboxRow> rows;
  Statement s;
  if (sqlite3_prepare_v2(db_, "SELECT seq, device, key, body FROM mqtt_inbox ORDER BY seq", -1, &s.stmt, nullptr) !=
      SQLITE_OK) {
    return rows;
  }
  while (sqlite3_step(s.stmt) == SQLITE_ROW) {
    rows.push_back({sqlite3_column_int64(s.stmt, 0), Column(s.stmt, 1), Column(s.stmt, 2), Column(s.stmt, 3)});
  }
  return rows;
}

std::vector<OutboxRow> MqttStore::Outbox() {
  std::vector<OutboxRow> rows;
  Statement s;
  if (sqlite3_prepare_v2(db_, "SELECT seq, device, payload FROM mqtt_outbox ORDER BY seq", -1, &s.stmt, nullptr) !=
      SQLITE_OK) {
    return rows;
  }
  while (sqlite3_step(s.stmt) == SQLITE_ROW) {
    rows.push_back({sqlite3_column_int64(s.stmt, 0), Column(s.stmt, 1), Column(s.stmt, 2)});
  }
  return rows;
}

std::optional<std::string> MqttStore::Apply(StoreBatch& batch) {
  if (batch.empty()) return std::nullopt;
  if (auto error = Run("BEGIN IMMEDIATE")) return error;
  if (auto error = ApplyInTransaction(batch)) {
    (void)Run("ROLLBACK");
    return error;
  }
  return Run("COMMIT");
}

std::optional<std::string> MqttStore::ApplyInTransaction(StoreBatch& batch) {
  Statement insert_in;
  Statement insert_out;
  Statement delete_in;
  Statement delete_out;
  if (sqlite3_prepare_v2(db_, "INSERT INTO mqtt_inbox (device, key, body) VALUES (?, ?, ?)", -1, &insert_in.stmt,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "INSERT INTO mqtt_outbox (device, payload) VALUES (?, ?)", -1, &insert_out.stmt,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM mqtt_inbox WHERE seq = ?", -1, &delete_in.stmt, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM mqtt_outbox WHERE seq = ?", -1, &delete_out.stmt, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db_);
  }
  for (InboxRow& row : batch.received) {
    sqlite3_reset(insert_in.stmt);
    BindText(insert_in.stmt, 1, row.device);
    BindText(insert_in.stmt, 2, row.key);
    BindText(insert_in.stmt, 3, row.body);
    if (sqlite3_step(insert_in.stmt) != SQLITE_DONE) return sqlite3_errmsg(db_);
    row.seq = sqlite3_last_insert_rowid(db_);
  }
  for (StoreBatch::Answered& answered : batch.answered) {
    sqlite3_reset(insert_out.stmt);
    BindText(insert_out.stmt, 1, answered.result.device);
    BindText(insert_out.stmt, 2, answered.result.payload);
    if (sqlite3_step(insert_out.stmt) != SQLITE_DONE) return sqlite3_errmsg(db_);
    answered.result.seq = sqlite3_last_insert_rowid(db_);
    if (answered.inbox_seq != 0) {
      sqlite3_reset(delete_in.stmt);
      sqlite3_bind_int64(delete_in.stmt, 1, answered.inbox_seq);
      if (sqlite3_step(delete_in.stmt) != SQLITE_DONE) return sqlite3_errmsg(db_);
    }
  }
  for (const std::int64_t seq : batch.acknowledged) {
    sqlite3_reset(delete_out.stmt);
    sqlite3_bind_int64(delete_out.stmt, 1, seq);
    if (sqlite3_step(delete_out.stmt) != SQLITE_DONE) return sqlite3_errmsg(db_);
  }
  return std::nullopt;
}

}  // namespace mirto::daemon
