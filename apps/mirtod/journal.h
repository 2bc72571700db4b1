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
  std::string line;         // the first field (the password) hidden, see masking.h
  std::string line_digest;  // of the whole line (line_digest.h); empty in a row that predates it
  std::string state;        // "sending", "completed" or "unknown"
  std::string result;       // the result's JSON text, empty unless completed
  std::string trace;        // the decoded exchange as JSON text, empty when not kept
  std::int64_t created_ms = 0;   // wall clock, ms since 1970
  std::int64_t completed_ms = 0;
};

// A page of the journal, filtered, for the console and GET /api/v1/journal.
struct JournalQuery {
  std::string device;                   // empty: every device
  std::string key_part;                 // empty: with a key or not; else keys that hold this text
  std::int64_t since = 0;               // entries with id > since, oldest first,
  std::optional<std::int64_t> before;   // or, when given, those with id < before, newest first
  int limit = 100;
};

class Journal {
 public:
  // Opens (creating) the database file; an error text when it cannot.
  [[nodiscard]] static std::variant<std::unique_ptr<Journal>, std::string> Open(const std::string& path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Keys the line digests with `secret` and hides the password in the rows of a journal written
  // before lines were hidden (their digest is made from the whole line they kept); an error text.
  [[nodiscard]] std::optional<std::string> HideLines(const std::string& secret);
  // Whether `line` is the whole line of the entry's command (an idempotency key's repeat).
  [[nodiscard]] bool SameLine(const Entry& entry, const std::string& line) const;

  // Turns the entries an earlier run left "sending" into "unknown"; how many.
  [[nodiscard]] int MarkInterrupted();

  // Writes the "sending" entry (the line hidden, with its digest); its id, or an error text (the key is taken: "key taken").
  [[nodiscard]] std::variant<std::int64_t, std::string> BeginSending(const std::string& key, const std::string& device,
                                                                     int code, const std::string& line,
                                                                     std::int64_t now_ms);
  // `unknown`: the command failed after the register took it (may have been executed): the
  // entry keeps its result but turns "unknown", so its key is refused as after a crash.
  [[nodiscard]] std::optional<std::string> Complete(std::int64_t id, const std::string& result_json,
                                                    const std::string& trace_json, std::int64_t now_ms,
                                                    bool unknown = false);
  // Takes back a "sending" entry for a command that the library refused before sending.
  [[nodiscard]] std::optional<std::string> Withdraw(std::int64_t id);

  [[nodiscard]] std::optional<Entry> FindKey(const std::string& key);
  [[nodiscard]] std::optional<Entry> FindId(std::int64_t id);
  // Entries with id > since, oldest first, at most `limit`; without traces.
  [[nodiscard]] std::vector<Entry> List(std::int64_t since, int limit);
  [[nodiscard]] std::int64_t LastId();
  // Without traces, as List.
  [[nodiscard]] std::vector<Entry> Page(const JournalQuery& query);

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
  std::string line_secret_;
  sqlite::StatementCache statements_;  // the hot ones: the key lookup, "sending", "completed"
};

}  // namespace mirto::daemon
