// What the broker client must not lose, in the journal's SQLite file beside the journal itself:
// the inbox (commands taken from the broker and not yet answered) and the outbox (results not
// yet acknowledged by the broker). A command leaves the inbox in the same transaction that puts
// its result in the outbox, so a crash of the process at any point leaves it in one of them (a
// power cut, in one of them or, when it had not been sent yet, in neither); a command found in
// the inbox at start goes through the journal again, whose idempotency key keeps it from
// reaching the register twice. One connection, used by one thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sqlite_file.h"

namespace mirto::daemon {

struct InboxRow {
  std::int64_t seq = 0;
  std::string device;
  std::string key;
  std::string body;
};

struct OutboxRow {
  std::int64_t seq = 0;
  std::string device;
  std::string payload;
};

// One thread's batch of changes, written in one transaction.
struct StoreBatch {
  std::vector<InboxRow> received;          // seq is filled in by Apply
  struct Answered {
    std::int64_t inbox_seq = 0;            // 0: the result of no inbox row (a refused message)
    OutboxRow result;                      // seq is filled in by Apply
  };
  std::vector<Answered> answered;
  std::vector<std::int64_t> acknowledged;  // outbox rows the broker has
  [[nodiscard]] bool empty() const { return received.empty() && answered.empty() && acknowledged.empty(); }
};

class MqttStore {
 public:
  [[nodiscard]] static std::variant<std::unique_ptr<MqttStore>, std::string> Open(const std::string& path);
  ~MqttStore();
  MqttStore(const MqttStore&) = delete;
  MqttStore& operator=(const MqttStore&) = delete;

  [[nodiscard]] std::vector<InboxRow> Inbox();
  [[nodiscard]] std::vector<OutboxRow> Outbox();
  // All or nothing; the error text when it failed.
  [[nodiscard]] std::optional<std::string> Apply(StoreBatch& batch);

 private:
  explicit MqttStore(sqlite3* db) : db_(db), statements_(db) {}
  // One statement of the cache, run to its end; the error text when it failed.
  std::optional<std::string> Step(const char* sql);
  std::optional<std::string> ApplyInTransaction(StoreBatch& batch);

  sqlite3* db_ = nullptr;
  sqlite::StatementCache statements_;  // a batch's statements, its transaction's too
};

}  // namespace mirto::daemon
