#include "journal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "line_digest.h"
#include "log.h"
#include "masking.h"
#include "sqlite_file.h"
#include "state_dir.h"

namespace mirto::daemon {
namespace {

using sqlite::BindText;
using sqlite::CachedStatement;
using sqlite::Column;
using sqlite::Statement;

// The partial index lets retention count completed entries from the newest without reading
// the rows; journal_probe takes the small write that tells whether the file takes writes again.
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
CREATE INDEX IF NOT EXISTS commands_completed ON commands (id) WHERE state = 'completed';
CREATE TABLE IF NOT EXISTS journal_probe (id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS journal_open (id INTEGER PRIMARY KEY CHECK (id = 1), open INTEGER NOT NULL);
)";

// A prune batch: small enough that a command waits for the lock a few milliseconds at most.
constexpr int kPruneBatch = 64;
// Retention counts completed entries from the newest in steps of this many, each under the lock.
constexpr int kCountStep = 10'000;
constexpr std::int64_t kDayMs = 86'400'000;
// Frames in the write-ahead log past which it is emptied even while commands go on: about 16 MiB.
constexpr int kLogFramesBound = 4096;
// Room the file system must have before a probe after failed writes counts as taking writes again:
// a probe of one small row fits where a command's entry and its log frames may not, and the journal
// would say it takes writes while the next command is refused.
constexpr std::uint64_t kRoomAfterFailure = 1 << 20;

constexpr char kColumns[] =
    "id, key, device, code, line, state, result, trace, created_ms, completed_ms, line_digest";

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

std::string MoveAside(const std::string& path) {
  return "keep it for the record: with the service stopped, move it aside (mv " + path + " " + path +
         ".damaged, and " + path + "-wal and " + path + "-shm with it when they are there), check the "
         "registers' own records of the last commands, then start once with --new-till for a new journal";
}

std::optional<std::string> MakeOwnerOnly(const std::string& path) {
  auto found = FindRegularFile(path);
  if (auto* error = std::get_if<std::string>(&found)) return *error;
  if (!std::get<FileFound>(found).exists) return std::nullopt;
  auto opened = OpenRegularFile(path, O_RDONLY, 0);
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  const int fd = std::get<int>(opened);
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && ((st.st_mode & 0077) == 0 || ::fchmod(fd, 0600) == 0);
  const int error = errno;
  ::close(fd);
  if (!ok) return path + ": " + std::strerror(error);
  return std::nullopt;
}

bool HasTable(sqlite3* db, const char* name) {
  Statement s;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &s.stmt, nullptr) !=
      SQLITE_OK) {
    return false;
  }
  sqlite3_bind_text(s.stmt, 1, name, -1, SQLITE_STATIC);
  return sqlite3_step(s.stmt) == SQLITE_ROW;
}

// The files a journal is: itself, its write-ahead log and the log's index.
constexpr const char* kSuffixes[] = {"", "-wal", "-shm"};

std::string Lost(const std::string& path) {
  return "journal " + path + " is missing, empty or holds no journal, but a till has run from this state "
         "directory (its token is there): the record of the commands sent is lost, and a key sent before "
         "could be sent again. Put the journal back (from a backup), or, only if this is a new till, start "
         "once with --new-till";
}

// Finds the file, refuses what is not a regular one, and, when it may, makes a missing one with
// mode 0600 (SQLite gives the log files the mode of the database file). Whether it held nothing.
std::variant<bool, std::string> PrepareFile(const std::string& path, bool may_be_new) {
  for (const char* suffix : kSuffixes) {
    auto found = FindRegularFile(path + suffix);
    if (auto* error = std::get_if<std::string>(&found)) return "journal " + *error + "; move it aside";
  }
  const FileFound found = std::get<FileFound>(FindRegularFile(path));
  const bool fresh = !found.exists || found.size == 0;
  if (fresh && !may_be_new) return Lost(path);
  if (!found.exists) {
    auto made = OpenRegularFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (auto* error = std::get_if<std::string>(&made)) return "journal " + *error;
    ::close(std::get<int>(made));
  }
  for (const char* suffix : kSuffixes) {
    if (auto error = MakeOwnerOnly(path + suffix)) return "journal " + *error;
  }
  return fresh;
}

// Whether the last service on this file stopped without saying so in the file itself.
bool WasLeftOpen(sqlite3* db) {
  if (!HasTable(db, "journal_open")) return false;  // a journal from before the mark, or a new one
  Statement s;
  if (sqlite3_prepare_v2(db, "SELECT open FROM journal_open WHERE id = 1", -1, &s.stmt, nullptr) != SQLITE_OK) {
    return true;
  }
  return sqlite3_step(s.stmt) != SQLITE_ROW || sqlite3_column_int(s.stmt, 0) != 0;
}

// Sets the mark and copies it into the database file itself (not only into the write-ahead log),
// so that a start after a crash whose log went missing finds it there.
std::optional<std::string> MarkOpen(sqlite3* db) {
  if (auto error = sqlite::Exec(db, "INSERT INTO journal_open (id, open) VALUES (1, 1) "
                                    "ON CONFLICT (id) DO UPDATE SET open = 1")) {
    return error;
  }
  int frames = 0;
  int copied = 0;
  if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, &frames, &copied) != SQLITE_OK) {
    return sqlite::Error(db);
  }
  if (frames != copied) return std::string("the write-ahead log could not be copied into the file");
  return std::nullopt;
}

std::string LogMissing(const std::string& path) {
  return "journal " + path + " was not closed by a clean stop, and its write-ahead log " + path +
         "-wal is missing: the commands recorded since its last checkpoint may be lost, and a key sent "
         "before could be sent again, so the service does not start on it; put the log back if it was "
         "moved, or " + MoveAside(path);
}

}  // namespace

std::variant<std::unique_ptr<Journal>, std::string> Journal::Open(const std::string& path, bool may_be_new) {
  auto prepared = PrepareFile(path, may_be_new);
  if (auto* error = std::get_if<std::string>(&prepared)) return *error;
  const bool fresh = std::get<bool>(prepared);
  // Looked at before SQLite opens the file, since it makes a new log when it does.
  const auto log_found = FindRegularFile(path + "-wal");
  const bool had_log = std::holds_alternative<FileFound>(log_found) && std::get<FileFound>(log_found).exists;
  std::variant<sqlite3*, std::string> opened = sqlite::OpenFile(path, false);
  if (auto* error = std::get_if<std::string>(&opened)) return "journal " + path + ": " + *error;
  std::unique_ptr<Journal> journal(new Journal(std::get<sqlite3*>(opened), path));
  sqlite3* db = journal->db_;
  if (!fresh) {
    // Before anything is written: a damaged file must not be taken, nor "repaired" by use.
    if (auto fault = sqlite::IntegrityFault(db)) {
      return "journal " + path + " failed SQLite's integrity check (" + *fault +
             "): it may have forgotten commands, so the service does not start on it; " + MoveAside(path);
    }
    if (!HasTable(db, "commands") && !may_be_new) return Lost(path);
    if (!had_log && WasLeftOpen(db)) return LogMissing(path);
  }
  if (auto error = sqlite::Prepare(db, kSchema)) return "journal " + path + ": " + *error;
  if (auto error = PrepareLineColumns(db)) return "journal " + path + ": " + *error;
  if (auto error = MarkOpen(db)) return "journal " + path + ": " + *error;
  auto checkpointer = sqlite::OpenFile(path, false);
  if (auto* error = std::get_if<std::string>(&checkpointer)) return "journal " + path + ": " + *error;
  journal->checkpointer_ = std::get<sqlite3*>(checkpointer);
  sqlite3_busy_timeout(journal->checkpointer_, 0);
  // A connection learns that the file is in WAL mode when it first reads it; until then its
  // checkpoints do nothing at all, and the log (and the index mapped beside it) would grow for ever.
  if (auto error = sqlite::Exec(journal->checkpointer_, "SELECT count(*) FROM sqlite_master")) {
    return "journal " + path + ": " + *error;
  }
  if (auto error = sqlite::Exec(db, "PRAGMA wal_autocheckpoint = 0")) return "journal " + path + ": " + *error;
  auto reader = sqlite::OpenFile(path, false);
  if (auto* error = std::get_if<std::string>(&reader)) return "journal " + path + ": " + *error;
  journal->reader_ = std::get<sqlite3*>(reader);
  journal->reader_statements_.emplace(journal->reader_);
  // Looks only; and reads the file once, as the checkpointing connection does, to learn its mode.
  if (auto error = sqlite::Exec(journal->reader_, "PRAGMA query_only = ON; SELECT count(*) FROM sqlite_master")) {
    return "journal " + path + ": " + *error;
  }
  // journal_mode answers with the mode it got; a file system without WAL must not pass unseen.
  Statement s;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s.stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(s.stmt) != SQLITE_ROW || Column(s.stmt, 0) != "wal") {
    return "journal " + path + ": the file system does not allow write-ahead logging";
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "journal " + path + ": " + std::strerror(errno);
  journal->db_identity_ = Identity{st.st_dev, st.st_ino};
  journal->largest_size_ = st.st_size;
  // The log and its index are not opened here again: closing any descriptor of a file drops every
  // lock this process holds on it, SQLite's too, and a reader of the journal in another process
  // (the sqlite3 tool, a backup) would then take the index for its own and empty it under the
  // service (SIGBUS). SQLite makes both with the mode of the database file, 0600 by now; existing
  // ones were made the service's own before it opened them.
  return journal;
}

Journal::Journal(sqlite3* db, std::string path) : db_(db), path_(std::move(path)), statements_(db) {}

Journal::~Journal() {
  statements_.Clear();
  reader_statements_.reset();
  // A journal found lost keeps its mark: the next start must not take what is left as whole.
  if (!LostReason()) (void)Run("UPDATE journal_open SET open = 0 WHERE id = 1");
  sqlite3_close(checkpointer_);
  sqlite3_close(reader_);
  sqlite3_close(db_);
  if (log_fd_ >= 0) ::close(log_fd_);
}

void Journal::Checkpoint() {
  if (checkpointer_ == nullptr || LostReason()) return;
  // PASSIVE: copies what no reader still needs, never waits for a writer nor holds one up.
  int frames = 0;
  int copied = 0;
  if (sqlite3_wal_checkpoint_v2(checkpointer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) != SQLITE_OK) {
    return;
  }
  // The log starts again from its beginning only when a writer finds all of it copied; under a
  // steady load a commit lands during nearly every checkpoint, and the log (and its index, mapped
  // into the service's memory) would grow for ever. So it is emptied, under the writers' lock,
  // when nothing was written since the last look, or when it has grown past a bound; what is left
  // to copy then is what came in since the passive checkpoint just above.
  const bool idle = frames > 0 && copied == frames && frames == checkpointed_frames_;
  checkpointed_frames_ = frames;
  if (!idle && frames < kLogFramesBound) return;
  {
    // While writes fail (a full disk), the log is left as it is: emptying it would free room that
    // the journal then reports as writable again by itself, until the log fills it once more.
    const std::lock_guard health(health_mutex_);
    if (!write_error_.empty()) return;
  }
  const std::lock_guard lock(mutex_);
  // No busy wait: a transaction of another connection in the way makes it a passive one again.
  (void)sqlite3_wal_checkpoint_v2(checkpointer_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  checkpointed_frames_ = 0;
}

std::optional<std::string> Journal::SyncLog() {
  if (LostReason()) return std::nullopt;
  const std::lock_guard lock(log_fd_mutex_);
  const std::string wal = path_ + "-wal";
  // A descriptor of its own: the kernel syncs the file whichever descriptor asks, and SQLite's is
  // not to be used outside the connection's lock. The log is never replaced while the journal is
  // open (Watch() would find it lost), only emptied.
  if (log_fd_ < 0) log_fd_ = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (log_fd_ < 0) return wal + ": " + std::strerror(errno);
  if (::fdatasync(log_fd_) != 0) return wal + ": " + std::strerror(errno);
  return std::nullopt;
}

std::string Journal::Error() const { return sqlite::Error(db_); }

std::optional<std::string> Journal::Run(const char* sql) { return sqlite::Exec(db_, sql); }

std::vector<Entry> Journal::Query(const char* sql, const std::function<void(sqlite3_stmt*)>& bind, bool with_trace) {
  std::vector<Entry> entries;
  if (!reader_statements_) return entries;
  // Held from the read to the overlay: a result written and let go between the two would
  // otherwise show as still "sending".
  const std::lock_guard held(held_mutex_);
  const CachedStatement s = reader_statements_->Get(sql);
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
    Overlay(e);
    if (!with_trace) e.trace.clear();
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<std::string> Journal::HideLines(const std::string& secret) {
  const std::lock_guard lock(mutex_);
  line_digester_ = std::make_unique<LineDigester>(secret);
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
    BindText(update.stmt, 2, line_digester_->Of(line));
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
  const std::string digest = line_digester_->Of(line);
  return digest.size() == entry.line_digest.size() &&
         CRYPTO_memcmp(digest.data(), entry.line_digest.data(), digest.size()) == 0;
}

void Journal::Overlay(Entry& entry) const {
  if (entry.state != "sending") return;
  const auto it = held_.find(entry.id);
  if (it == held_.end()) return;
  entry.state = it->second.unknown ? "unknown" : "completed";
  entry.result = it->second.result;
  entry.trace = it->second.trace;
  entry.completed_ms = it->second.completed_ms;
  entry.recorded = false;
}

void Journal::NoteWrite(const std::optional<std::string>& error) {
  bool failing = false;
  bool mended = false;
  {
    const std::lock_guard lock(health_mutex_);
    failing = error && write_error_.empty();
    mended = !error && !write_error_.empty();
    write_error_ = error.value_or(std::string());
    held_count_ = held_.size();
  }
  // Said once when writes begin to fail and once when they work again, not at every command.
  if (failing) {
    Log(Priority::Error, "journal " + path_ + ": a write failed: " + *error +
                             "; commands are answered \"not sent\" until it takes writes again");
  } else if (mended) {
    Log(Priority::Info, "journal " + path_ + ": takes writes again");
  }
}

void Journal::NoteLost(const std::string& reason) {
  {
    const std::lock_guard lock(health_mutex_);
    if (!lost_.empty()) return;
    lost_ = reason;
  }
  Log(Priority::Error, "journal: " + reason + "; no command is taken any more: stop the service, find out what "
                       "happened to the file, and restart only with the journal back in place");
}

std::optional<std::string> Journal::LostReason() const {
  const std::lock_guard lock(health_mutex_);
  if (lost_.empty()) return std::nullopt;
  return lost_;
}

std::optional<std::string> Journal::CheckIdentity() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return path_ + " was removed (" + std::strerror(errno) + ")";
  if (st.st_dev != db_identity_.dev || st.st_ino != db_identity_.ino) return path_ + " was replaced by another file";
  if (st.st_nlink == 0) return path_ + " was removed";
  // SQLite never makes the file shorter (no vacuum here): a shorter one was cut by someone else.
  if (st.st_size < largest_size_) {
    return path_ + " was cut to " + std::to_string(st.st_size) + " bytes (it had " + std::to_string(largest_size_) + ")";
  }
  largest_size_ = st.st_size;
  const std::string wal = path_ + "-wal";
  if (::stat(wal.c_str(), &st) != 0) {
    if (wal_identity_) return wal + " was removed (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  if (!wal_identity_) {
    wal_identity_ = Identity{st.st_dev, st.st_ino};
  } else if (st.st_dev != wal_identity_->dev || st.st_ino != wal_identity_->ino) {
    return wal + " was replaced by another file";
  }
  return std::nullopt;
}

void Journal::Watch() {
  std::optional<std::string> lost;
  {
    const std::lock_guard lock(mutex_);
    if (LostReason()) return;
    lost = CheckIdentity();
  }
  if (lost) NoteLost(*lost);
  struct statvfs fs {};
  const bool read_only = ::statvfs(path_.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
  const std::lock_guard lock(health_mutex_);
  read_only_ = read_only ? "the file system of " + path_ + " is read-only" : "";
}

JournalHealth Journal::Health() const {
  const std::lock_guard lock(health_mutex_);
  JournalHealth health;
  health.lost = !lost_.empty();
  health.unrecorded = held_count_;
  for (const std::string* why : {&lost_, &read_only_, &write_error_}) {
    if (why->empty()) continue;
    health.writable = false;
    health.detail = *why;
    break;
  }
  return health;
}

int Journal::MarkInterrupted() {
  const std::lock_guard lock(mutex_);
  if (auto error = Run("UPDATE commands SET state = 'unknown' WHERE state = 'sending'")) {
    NoteWrite(error);
    return 0;
  }
  return sqlite3_changes(db_);
}

std::variant<std::int64_t, JournalFault> Journal::BeginSending(const std::string& key, const std::string& device,
                                                               int code, const std::string& line, std::int64_t now_ms) {
  const std::lock_guard lock(mutex_);
  std::optional<std::string> lost = LostReason();
  // Looked at again here: a command must not go out on the word of a file nobody will read.
  if (!lost) {
    lost = CheckIdentity();
    if (lost) NoteLost(*lost);
  }
  if (lost) return JournalFault{JournalFault::Kind::Lost, "the journal is lost: " + *lost};
  // While a result is held only in memory, no other goes out: a crash now would lose both.
  if (!held_.empty()) {
    return JournalFault{JournalFault::Kind::WriteFailed,
                        std::to_string(held_.size()) + " earlier result(s) could not be written yet"};
  }
  // "sending" waits for the disk whatever an earlier write on this connection left set.
  const CachedStatement full = statements_.Get("PRAGMA synchronous=FULL");
  const CachedStatement s = statements_.Get(
      "INSERT INTO commands (key, device, code, line, state, created_ms, line_digest) "
      "VALUES (?, ?, ?, ?, 'sending', ?, ?)");
  if (full.stmt == nullptr || sqlite3_step(full.stmt) != SQLITE_DONE || s.stmt == nullptr) {
    const std::string error = Error();
    NoteWrite(error);
    return JournalFault{JournalFault::Kind::WriteFailed, error};
  }
  if (key.empty()) {
    sqlite3_bind_null(s.stmt, 1);
  } else {
    BindText(s.stmt, 1, key);
  }
  BindText(s.stmt, 2, device);
  sqlite3_bind_int(s.stmt, 3, code);
  BindText(s.stmt, 4, HiddenLine(line));
  sqlite3_bind_int64(s.stmt, 5, now_ms);
  BindText(s.stmt, 6, line_digester_->Of(line));
  const int rc = sqlite3_step(s.stmt);
  if (rc == SQLITE_CONSTRAINT) return JournalFault{JournalFault::Kind::KeyTaken, "key taken"};
  if (rc != SQLITE_DONE) {
    const std::string error = Error();
    NoteWrite(error);
    return JournalFault{JournalFault::Kind::WriteFailed, error};
  }
  NoteWrite(std::nullopt);
  return sqlite3_last_insert_rowid(db_);
}

// The one commit of a command that waits for the disk is "sending", before the first byte goes
// out. The completion is committed without waiting (WAL, synchronous NORMAL for this transaction):
// a power cut may take it, and then the entry is still "sending", which the next start turns
// "unknown: may have been executed", the safe side. The next "sending" commit takes it to the disk
// with its own, since the log is written in order, or SyncLog() does, after the answer.
std::optional<std::string> Journal::WriteCompletion(std::int64_t id, const Held& held) {
  const CachedStatement relaxed = statements_.Get("PRAGMA synchronous=NORMAL");
  const CachedStatement full = statements_.Get("PRAGMA synchronous=FULL");
  if (relaxed.stmt == nullptr || full.stmt == nullptr) return Error();
  if (sqlite3_step(relaxed.stmt) != SQLITE_DONE) return Error();
  std::optional<std::string> error = WriteCompletionRow(id, held);
  // Back to FULL whatever happened: the next "sending" must wait for the disk. Should that fail,
  // the result is held as not written, and no command goes out until a retry has set FULL again.
  if (sqlite3_step(full.stmt) != SQLITE_DONE && !error) error = Error();
  return error;
}

std::optional<std::string> Journal::WriteCompletionRow(std::int64_t id, const Held& held) {
  const CachedStatement s = statements_.Get(
      held.unknown ? "UPDATE commands SET state = 'unknown', result = ?, trace = ?, completed_ms = ? WHERE id = ?"
                   : "UPDATE commands SET state = 'completed', result = ?, trace = ?, completed_ms = ? WHERE id = ?");
  if (s.stmt == nullptr) return Error();
  BindText(s.stmt, 1, held.result);
  if (held.trace.empty()) {
    sqlite3_bind_null(s.stmt, 2);
  } else {
    BindText(s.stmt, 2, held.trace);
  }
  sqlite3_bind_int64(s.stmt, 3, held.completed_ms);
  sqlite3_bind_int64(s.stmt, 4, id);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) return Error();
  return std::nullopt;
}

std::optional<std::string> Journal::Complete(std::int64_t id, const std::string& result_json,
                                             const std::string& trace_json, std::int64_t now_ms, bool unknown) {
  const std::lock_guard lock(mutex_);
  Held held{result_json, trace_json, now_ms, unknown};
  std::optional<std::string> error;
  if (auto lost = LostReason()) {
    error = "the journal is lost: " + *lost;
  } else {
    error = WriteCompletion(id, held);
  }
  if (error) {
    const std::lock_guard lock_held(held_mutex_);
    held_.emplace(id, std::move(held));
  }
  NoteWrite(error);
  return error;
}

void Journal::Retry() {
  const std::lock_guard lock(mutex_);
  if (LostReason()) return;
  std::optional<std::string> error;
  for (auto it = held_.begin(); it != held_.end() && !error;) {
    error = WriteCompletion(it->first, it->second);
    if (error) break;
    Log(Priority::Info, "journal id " + std::to_string(it->first) + ": its result is recorded now");
    const std::lock_guard lock_held(held_mutex_);
    it = held_.erase(it);
  }
  {
    const std::lock_guard health(health_mutex_);
    if (held_.empty() && !error && write_error_.empty()) return;
  }
  if (held_.empty() && !error) {
    Statement s;
    if (sqlite3_prepare_v2(db_, "REPLACE INTO journal_probe (id, at_ms) VALUES (1, ?)", -1, &s.stmt, nullptr) !=
        SQLITE_OK) {
      error = Error();
    } else {
      sqlite3_bind_int64(s.stmt, 1, static_cast<std::int64_t>(::time(nullptr)) * 1000);
      if (sqlite3_step(s.stmt) != SQLITE_DONE) error = Error();
    }
    struct statvfs fs {};
    if (!error && ::statvfs(path_.c_str(), &fs) == 0) {
      const std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
      if (room < kRoomAfterFailure) {
        error = "the file system of " + path_ + " has " + std::to_string(room / 1024) + " KiB free";
      }
    }
  }
  NoteWrite(error);
}

std::vector<Entry> Journal::Unrecorded() {
  std::vector<Entry> entries;
  std::vector<std::int64_t> ids;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, held] : held_) ids.push_back(id);
  }
  for (const std::int64_t id : ids) {
    if (auto entry = FindId(id)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<std::string> Journal::Withdraw(std::int64_t id) {
  const std::lock_guard lock(mutex_);
  Statement s;
  if (sqlite3_prepare_v2(db_, "DELETE FROM commands WHERE id = ? AND state = 'sending'", -1, &s.stmt, nullptr) !=
      SQLITE_OK) {
    return Error();
  }
  sqlite3_bind_int64(s.stmt, 1, id);
  std::optional<std::string> error;
  if (sqlite3_step(s.stmt) != SQLITE_DONE) error = Error();
  NoteWrite(error);
  return error;
}

std::optional<Entry> Journal::FindKey(const std::string& key) {
  const std::lock_guard lock(reader_mutex_);
  const std::string sql = std::string("SELECT ") + kColumns + " FROM commands WHERE key = ?";
  auto entries = Query(sql.c_str(), [&](sqlite3_stmt* s) { BindText(s, 1, key); }, true);
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front());
}

std::optional<Entry> Journal::FindId(std::int64_t id) {
  const std::lock_guard lock(reader_mutex_);
  const std::string sql = std::string("SELECT ") + kColumns + " FROM commands WHERE id = ?";
  auto entries = Query(sql.c_str(), [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, id); }, true);
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front());
}

std::vector<Entry> Journal::List(std::int64_t since, int limit) {
  const std::lock_guard lock(reader_mutex_);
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
  const std::lock_guard lock(reader_mutex_);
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
  const std::lock_guard lock(reader_mutex_);
  if (!reader_statements_) return 0;
  const CachedStatement s = reader_statements_->Get("SELECT COALESCE(MAX(id), 0) FROM commands");
  if (s.stmt == nullptr) return 0;
  return sqlite3_step(s.stmt) == SQLITE_ROW ? sqlite3_column_int64(s.stmt, 0) : 0;
}

// Ids grow with time, so the newest entry made before a time is found by halving the id range,
// one indexed look-up at a time. A clock set back makes it stop early: entries are kept longer,
// never pruned young (each batch checks the time again).
std::int64_t Journal::NewestCreatedBefore(std::int64_t created_before) {
  const auto first_from = [&](std::int64_t id) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    const std::lock_guard lock(mutex_);
    Statement s;
    if (sqlite3_prepare_v2(db_, "SELECT id, created_ms FROM commands WHERE id >= ? ORDER BY id LIMIT 1", -1, &s.stmt,
                           nullptr) != SQLITE_OK) {
      return std::nullopt;
    }
    sqlite3_bind_int64(s.stmt, 1, id);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
    return std::pair{sqlite3_column_int64(s.stmt, 0), sqlite3_column_int64(s.stmt, 1)};
  };
  const auto first = first_from(0);
  if (!first || first->second >= created_before) return 0;
  std::int64_t low = first->first;
  std::int64_t high = LastId();
  while (low < high) {
    const std::int64_t middle = low + (high - low + 1) / 2;
    const auto found = first_from(middle);
    if (found && found->first <= high && found->second < created_before) {
      low = found->first;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

// The oldest of the newest `rows` completed entries; 0 when there are not that many.
std::int64_t Journal::OldestOfNewestCompleted(int rows) {
  std::int64_t below = std::numeric_limits<std::int64_t>::max();
  for (int left = rows; left > 0;) {
    const int step = std::min(left, kCountStep);
    const std::lock_guard lock(mutex_);
    Statement s;
    if (sqlite3_prepare_v2(db_,
                           "SELECT id FROM commands WHERE state = 'completed' AND id < ? ORDER BY id DESC "
                           "LIMIT 1 OFFSET ?",
                           -1, &s.stmt, nullptr) != SQLITE_OK) {
      return 0;
    }
    sqlite3_bind_int64(s.stmt, 1, below);
    sqlite3_bind_int(s.stmt, 2, step - 1);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return 0;
    below = sqlite3_column_int64(s.stmt, 0);
    left -= step;
  }
  return below;
}

int Journal::PruneBelow(std::int64_t below_id, std::int64_t created_before, const std::function<bool()>& go_on) {
  int pruned = 0;
  std::int64_t after = 0;
  for (;;) {
    std::vector<std::int64_t> ids;
    std::optional<std::string> error;
    {
      const std::lock_guard lock(mutex_);
      if (LostReason()) return pruned;
      Statement select;
      Statement remove;
      if (sqlite3_prepare_v2(db_,
                             "SELECT id FROM commands WHERE state = 'completed' AND id > ? AND id < ? AND "
                             "created_ms < ? ORDER BY id LIMIT ?",
                             -1, &select.stmt, nullptr) != SQLITE_OK ||
          sqlite3_prepare_v2(db_, "DELETE FROM commands WHERE id = ? AND state = 'completed'", -1, &remove.stmt,
                             nullptr) != SQLITE_OK) {
        return pruned;
      }
      sqlite3_bind_int64(select.stmt, 1, after);
      sqlite3_bind_int64(select.stmt, 2, below_id);
      sqlite3_bind_int64(select.stmt, 3, created_before);
      sqlite3_bind_int(select.stmt, 4, kPruneBatch);
      while (sqlite3_step(select.stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(select.stmt, 0));
      if (ids.empty()) return pruned;
      // A prune need not wait for the disk: one lost in a power cut leaves entries that the next
      // prune takes again. Waiting would put an fsync every batch beside the commands' own.
      error = Run("PRAGMA synchronous=NORMAL");
      if (!error) error = Run("BEGIN IMMEDIATE");
      for (std::size_t i = 0; !error && i < ids.size(); ++i) {
        sqlite3_reset(remove.stmt);
        sqlite3_bind_int64(remove.stmt, 1, ids[i]);
        if (sqlite3_step(remove.stmt) != SQLITE_DONE) error = Error();
      }
      if (!error) error = Run("COMMIT");
      if (error) (void)Run("ROLLBACK");
      // Back to FULL whatever happened: the next "sending" must wait for the disk.
      if (auto full = Run("PRAGMA synchronous=FULL"); full && !error) error = full;
      NoteWrite(error);
    }
    if (error) {
      Log(Priority::Error, "journal: pruning stopped: " + *error);
      return pruned;
    }
    pruned += static_cast<int>(ids.size());
    after = ids.back();
    if (go_on && !go_on()) return pruned;
  }
}

int Journal::Prune(int days, int rows, std::int64_t now_ms, const std::function<bool()>& go_on) {
  int pruned = 0;
  if (days > 0) {
    const std::int64_t before = now_ms - static_cast<std::int64_t>(days) * kDayMs;
    if (const std::int64_t newest = NewestCreatedBefore(before); newest > 0) {
      pruned += PruneBelow(newest + 1, before, go_on);
    }
  }
  if (rows > 0) {
    if (const std::int64_t oldest_kept = OldestOfNewestCompleted(rows); oldest_kept > 0) {
      pruned += PruneBelow(oldest_kept, std::numeric_limits<std::int64_t>::max(), go_on);
    }
  }
  return pruned;
}

}  // namespace mirto::daemon
