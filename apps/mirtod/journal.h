// The journal: every command that may have reached a register, in SQLite (WAL). A command is
// written "sending" before its first byte goes out, a commit that waits for the disk (synchronous
// FULL), and "completed" with its result after, a commit that does not wait (NORMAL): a power cut
// may take a completion, never a "sending". One left "sending" by a crash or a power cut turns
// "unknown" at the next start and is never sent again by the service. The idempotency key is
// unique, so the same key can never be sent twice. Outboxes (a broker client, say) record which
// finished entries they have delivered. Thread-safe: the writes on one connection behind a mutex;
// the look-ups (a key, an id, a page) on a connection of their own behind another, so that a
// request never waits for a write, its wait for the disk, or a prune batch (WAL lets a reader go
// on beside the writer, and shows it every commit made before its read began).
//
// A journal that may have forgotten a command is not used: a file failing SQLite's check, or
// missing where a till has run before, is refused at open; a file unlinked, replaced or cut
// while the service runs turns the journal "lost" for good (no new command is taken). A result
// that cannot be written is held in memory, reported as not recorded, and written when the
// file takes writes again.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "line_digest.h"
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
  bool recorded = true;     // false: completed, but the result is only in memory (the file refused it)
};

// Why an entry could not be written.
struct JournalFault {
  enum class Kind : std::uint8_t {
    KeyTaken,      // the key is in the journal already
    Lost,          // the file was unlinked, replaced or cut: no command is taken any more
    WriteFailed,   // the file refused the write (full, a size limit, an I/O error)
  };
  Kind kind = Kind::WriteFailed;
  std::string message;
};

// For health and readiness; read without waiting for a write in progress.
struct JournalHealth {
  bool writable = true;
  bool lost = false;
  std::string detail;            // why not writable; empty when it is
  std::size_t unrecorded = 0;    // results held in memory, not yet written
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
  // Opens the database file after SQLite's integrity check. A missing, empty or schema-less file
  // is made into a new journal only when `may_be_new`; else refused, as is a file that fails
  // the check, a link, a FIFO or anything not a regular file. The error names the file and says
  // what to do.
  [[nodiscard]] static std::variant<std::unique_ptr<Journal>, std::string> Open(const std::string& path,
                                                                                bool may_be_new);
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

  // Writes the "sending" entry (the line hidden, with its digest); its id, or why it could not.
  [[nodiscard]] std::variant<std::int64_t, JournalFault> BeginSending(const std::string& key, const std::string& device,
                                                                      int code, const std::string& line,
                                                                      std::int64_t now_ms);
  // `unknown`: the command failed after the register took it (may have been executed): the
  // entry keeps its result but turns "unknown", so its key is refused as after a crash. The error
  // when the file refused it; the result is then held and reported as not recorded.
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
  // (0: no limit); unknown and sending entries stay. In small batches, each its own transaction
  // under the lock for a moment only; `go_on` is asked between batches (false: stop there). How
  // many went.
  [[nodiscard]] int Prune(int days, int rows, std::int64_t now_ms, const std::function<bool()>& go_on = {});

  // Looks at the file: still the one opened, linked, not cut shorter? When not, the journal is
  // lost for good (said once in the log). Also notes a read-only file system.
  void Watch();
  // Writes the results held in memory again; after a failed write, tries one.
  void Retry();
  // Takes what the write-ahead log holds to the disk: a completion is committed without waiting
  // for it (see Complete). Any thread; it holds none of the journal's locks while the disk works.
  [[nodiscard]] std::optional<std::string> SyncLog();
  // Copies the write-ahead log into the file, on a connection of its own, without the lock: the
  // journal's own connection never checkpoints, so no command waits for one. Empties the log when
  // nothing was written since the last call, or when it has grown long (then a command may wait for
  // the few frames written meanwhile). One thread only.
  void Checkpoint();
  [[nodiscard]] JournalHealth Health() const;
  // The results still held in memory (at stop, for the log).
  [[nodiscard]] std::vector<Entry> Unrecorded();

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  struct Held {
    std::string result;
    std::string trace;
    std::int64_t completed_ms = 0;
    bool unknown = false;
  };
  Journal(sqlite3* db, std::string path);
  std::optional<std::string> Run(const char* sql);
  // On the reading connection; the caller holds reader_mutex_.
  std::vector<Entry> Query(const char* sql, const std::function<void(sqlite3_stmt*)>& bind, bool with_trace);
  std::string Error() const;
  std::optional<std::string> WriteCompletion(std::int64_t id, const Held& held);
  std::optional<std::string> WriteCompletionRow(std::int64_t id, const Held& held);
  void Overlay(Entry& entry) const;
  // Under mutex_: the reason the file is not the one opened, if it is not.
  std::optional<std::string> CheckIdentity();
  void NoteWrite(const std::optional<std::string>& error);
  void NoteLost(const std::string& reason);
  std::optional<std::string> LostReason() const;
  int PruneBelow(std::int64_t below_id, std::int64_t created_before, const std::function<bool()>& go_on);
  std::int64_t NewestCreatedBefore(std::int64_t created_before);
  std::int64_t OldestOfNewestCompleted(int rows);

  std::mutex mutex_;                  // the writes: db_, statements_
  sqlite3* db_ = nullptr;
  sqlite3* checkpointer_ = nullptr;   // Checkpoint() only
  int checkpointed_frames_ = 0;       // the log's length at the last Checkpoint()
  std::mutex reader_mutex_;           // the look-ups: reader_, reader_statements_
  sqlite3* reader_ = nullptr;
  std::optional<sqlite::StatementCache> reader_statements_;
  // Keyed with the service's secret once HideLines has it.
  std::unique_ptr<LineDigester> line_digester_ = std::make_unique<LineDigester>("");
  const std::string path_;
  Identity db_identity_;
  std::optional<Identity> wal_identity_;
  std::mutex log_fd_mutex_;           // SyncLog()'s own
  int log_fd_ = -1;                   // the write-ahead log, opened by the first SyncLog()
  off_t largest_size_ = 0;
  // Changed under both mutex_ and held_mutex_; read under either.
  std::mutex held_mutex_;
  std::map<std::int64_t, Held> held_;

  mutable std::mutex health_mutex_;   // never held across a write
  std::string lost_;
  std::string write_error_;
  std::string read_only_;
  std::size_t held_count_ = 0;
  sqlite::StatementCache statements_;  // the hot ones: the key lookup, "sending", "completed"
};

}  // namespace mirto::daemon
