#include "sqlite_file.h"

#include <cstddef>
#include <cstring>

namespace mirto::daemon::sqlite {
namespace {

// The first lines of a check that failed are enough to say what is wrong.
constexpr int kFaultLines = 3;
// Each connection's page cache. The hot statements touch a few pages at the journal's end and
// the key index's path; SQLite's default of 2,000 KiB per connection would only fill as the
// journal grows, and the service's memory with it, for lookups the system's file cache serves.
constexpr char kPageCache[] = "PRAGMA cache_size = -256";  // KiB

}  // namespace

CachedStatement::~CachedStatement() {
  if (stmt == nullptr) return;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

CachedStatement StatementCache::Get(std::string_view sql) {
  if (const auto it = statements_.find(sql); it != statements_.end()) return CachedStatement(it->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
          SQLITE_OK ||
      stmt == nullptr) {
    sqlite3_finalize(stmt);
    return CachedStatement(nullptr);
  }
  statements_.emplace(std::string(sql), stmt);
  return CachedStatement(stmt);
}

void StatementCache::Clear() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
}

std::string Column(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string Error(sqlite3* db) {
  std::string error = sqlite3_errmsg(db);
  if (const int system = sqlite3_system_errno(db); system != 0) {
    error += std::string(" (") + std::strerror(system) + ")";
  } else if (sqlite3_extended_errcode(db) == SQLITE_IOERR_WRITE) {
    // SQLite keeps no reason for a write refused by a file-size limit or a full disk.
    error += " (a write to the file failed: a full disk or a file-size limit)";
  }
  return error;
}

std::optional<std::string> Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errmsg(db);
    if (const int system = sqlite3_system_errno(db); system != 0) error += std::string(" (") + std::strerror(system) + ")";
    sqlite3_free(message);
    return error;
  }
  return std::nullopt;
}

std::variant<sqlite3*, std::string> OpenFile(const std::string& path, bool create) {
  sqlite3* db = nullptr;
  // A link planted in the state folder must not make the service write some other file.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string error = db != nullptr ? Error(db) : "cannot be opened";
    sqlite3_close(db);
    return error;
  }
  sqlite3_busy_timeout(db, 5000);
  // It reads the file's header: on a damaged file it fails, and the checks that follow refuse the
  // file with their own words.
  (void)Exec(db, kPageCache);
  return db;
}

std::optional<std::string> Prepare(sqlite3* db, const char* schema) {
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", schema}) {
    if (auto error = Exec(db, sql)) return error;
  }
  return std::nullopt;
}

std::variant<sqlite3*, std::string> Open(const std::string& path, const char* schema) {
  auto opened = OpenFile(path, true);
  if (std::holds_alternative<std::string>(opened)) return opened;
  sqlite3* db = std::get<sqlite3*>(opened);
  if (auto error = Prepare(db, schema)) {
    sqlite3_close(db);
    return *error;
  }
  return db;
}

std::optional<std::string> IntegrityFault(sqlite3* db) {
  Statement s;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s.stmt, nullptr) != SQLITE_OK) return Error(db);
  std::string found;
  int lines = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    const std::string line = Column(s.stmt, 0);
    if (line == "ok" && lines == 0) continue;
    if (lines++ < kFaultLines) found += (found.empty() ? "" : "; ") + line;
  }
  if (rc != SQLITE_DONE) return found.empty() ? Error(db) : found + "; " + Error(db);
  if (lines > kFaultLines) found += "; and " + std::to_string(lines - kFaultLines) + " more";
  if (found.empty()) return std::nullopt;
  return found;
}

}  // namespace mirto::daemon::sqlite
