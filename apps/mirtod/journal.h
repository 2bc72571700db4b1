// The journal: every command that may have reached a register, in SQLite (WAL, synchronous
// FULL, so a completed entry survives a power cut). A command is written "sending" before its
// first byte goes out and "completed" with its result after; one left "sending" by a crash turns
// "unknown" at the next start and is never sent again by the service. The idempotency key is
// unique, so the same key can never be sent twice. Outboxes (a broker client, say) record which
// finished entries they have delivered. Thread-safe: one connection behind a mutex.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sqlite_file.h"

namespace mirto::daemon {

// The text the service gives for a command that was interrupted after it may have been sent.
inline constexpr char kUnknownStatus[] = "unknown: may have been executed";

struct Entry {
  std::int64_t id = 0;
  std::string key;          // empty: sent without a key
  std::string device;
  int code = 0;
  std::string line;
  std::string state;        // "sending", "completed" or "unknown"
  std::string result;       // the result's JSON text, empty unless completed
  std::string trace;        // the decoded exchange as JSON text, empty when not kept
  std::int64_t created_ms = 0;   // wall clock, ms since 1970
  std::int64_t completed_ms = 0;
};

class Journal {
 public:
  // Opens (creating) the database file; an error text when it cannot.
  [[nodiscard]] static std::variant<std::unique_ptr<Journal>, std::string> Open(const std::string& path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Turns the entries an earlier run left "sending" into "unknown"; how many.
  [[nodiscard]] int MarkInterrupted();

  // Writes the "sending" entry; its id, or an error text (the key is taken: "key taken").
  [[nodiscard]] std::variant<std::int64_t, std::string> BeginSending(const std::string& key, const std::string& device,
                                                                     int code, const std::string& line,
                                                                     std::int64_t now_ms);
  [[nodiscard]] std::optional<std::string> Complete(std::int64_t id, const std::string& result_json,
                                                    const std::string& trace_json, std::int64_t now_ms);
  // Takes back a "sending" entry for a command that the library refused before sending.
  [[nodiscard]] std::optional<std::string> Withdraw(std::int64_t id);

  [[nodiscard]] std::optional<Entry> FindKey(const std::string& key);
  [[nodiscard]] std::optional<Entry> FindId(std::int64_t id);
  // Entries with id > since, oldest first, at most `limit`; without traces.
  [[nodiscard]] std::vector<Entry> List(std::int64_t since, int limit);
  [[nodiscard]] std::int64_t LastId();

  // Deletes completed entries older than `days` (0: no limit) and beyond the newest `rows`
  // (0: no limit); unknown and sending entries stay. How many went.
  [[nodiscard]] int Prune(int days, int rows, std::int64_t now_ms);

 private:
  explicit Journal(sqlite3* db) : db_(db), statements_(db) {}
  std::optional<std::string> Run(const char* sql);
  std::vector<Entry> Query(const char* sql, const std::function<void(sqlite3_stmt*)>& bind, bool with_trace);
  std::string Error() const;

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite::StatementCache statements_;  // the hot ones: the key lookup, "sending", "completed"
};

}  // namespace mirto::daemon
