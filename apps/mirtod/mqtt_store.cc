#include "mqtt_store.h"

#include "sqlite_file.h"

namespace mirto::daemon {
namespace {

using sqlite::BindText;
using sqlite::Column;
using sqlite::Statement;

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

}  // namespace

std::variant<std::unique_ptr<MqttStore>, std::string> MqttStore::Open(const std::string& path) {
  std::variant<sqlite3*, std::string> opened = sqlite::Open(path, kSchema);
  if (auto* error = std::get_if<std::string>(&opened)) return path + ": " + *error;
  std::unique_ptr<MqttStore> store(new MqttStore(std::get<sqlite3*>(opened)));
  // The journal's keeper copies the log into the file for both, off this thread: a checkpoint
  // here would put its waits for the disk after a command's commit.
  if (auto error = sqlite::Exec(store->db_, "PRAGMA wal_autocheckpoint = 0")) return path + ": " + *error;
  return store;
}

MqttStore::~MqttStore() {
  statements_.Clear();
  sqlite3_close(db_);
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

// One commit per command waits for the disk here: the one that puts a result in the outbox, before
// it is published, so that no result a back office has read is contradicted after a power cut (it
// takes the journal's completion, written to the same log before it, to the disk with it). A
// command taken in is not waited for: until the journal's "sending" of it reaches the disk (that
// commit waits, and the log is written in order), it has not been sent, and a power cut that takes
// it loses a command the back office sends again when no result comes, as one a broker loses. An
// acknowledgement lost in a power cut publishes its result once more, a duplicate the back office
// tells apart by key. A crash of the process alone loses none of them.
std::optional<std::string> MqttStore::Apply(StoreBatch& batch) {
  if (batch.empty()) return std::nullopt;
  if (auto error = Step(batch.answered.empty() ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL")) return error;
  if (auto error = Step("BEGIN IMMEDIATE")) return error;
  if (auto error = ApplyInTransaction(batch)) {
    (void)Step("ROLLBACK");
    return error;
  }
  if (auto error = Step("COMMIT")) {
    (void)Step("ROLLBACK");
    return error;
  }
  return std::nullopt;
}

std::optional<std::string> MqttStore::Step(const char* sql) {
  const sqlite::CachedStatement s = statements_.Get(sql);
  if (s.stmt == nullptr || sqlite3_step(s.stmt) != SQLITE_DONE) return sqlite::Error(db_);
  return std::nullopt;
}

std::optional<std::string> MqttStore::ApplyInTransaction(StoreBatch& batch) {
  const sqlite::CachedStatement insert_in = statements_.Get("INSERT INTO mqtt_inbox (device, key, body) VALUES (?, ?, ?)");
  const sqlite::CachedStatement insert_out = statements_.Get("INSERT INTO mqtt_outbox (device, payload) VALUES (?, ?)");
  const sqlite::CachedStatement delete_in = statements_.Get("DELETE FROM mqtt_inbox WHERE seq = ?");
  const sqlite::CachedStatement delete_out = statements_.Get("DELETE FROM mqtt_outbox WHERE seq = ?");
  if (insert_in.stmt == nullptr || insert_out.stmt == nullptr || delete_in.stmt == nullptr ||
      delete_out.stmt == nullptr) {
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
