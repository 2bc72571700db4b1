// The journal on a real SQLite file: what a crash leaves, the unique key, retention, outboxes.
#include "journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace mirto::daemon {
namespace {

std::unique_ptr<Journal> OpenIn(const testing::TempDir& dir) {
  auto opened = Journal::Open((dir / "journal.sqlite3").string(), true);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Journal>>(opened)) << std::get<std::string>(opened);
  return std::get<std::unique_ptr<Journal>>(std::move(opened));
}

std::int64_t Begin(Journal& journal, const std::string& key, std::int64_t now = 1000) {
  auto id = journal.BeginSending(key, "a", 0x11, "30", now);
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(id)) << std::get<JournalFault>(id).message;
  return std::get<std::int64_t>(id);
}

TEST(JournalTest, SendingLeftByACrashTurnsUnknownAndKeepsItsKey) {
  const testing::TempDir dir;
  {
    auto journal = OpenIn(dir);
    const auto done = Begin(*journal, "done");
    EXPECT_FALSE(journal->Complete(done, R"({"ok":true})", "[]", 2000));
    (void)Begin(*journal, "cut");
  }  // closed as a kill would leave it: "cut" was never completed
  auto journal = OpenIn(dir);
  EXPECT_EQ(journal->MarkInterrupted(), 1);
  EXPECT_EQ(journal->FindKey("cut")->state, "unknown");
  EXPECT_EQ(journal->FindKey("done")->state, "completed");
  EXPECT_EQ(journal->FindKey("done")->result, R"({"ok":true})");
  EXPECT_EQ(journal->MarkInterrupted(), 0);
  // The key can never be sent again.
  auto again = journal->BeginSending("cut", "a", 0x11, "30", 3000);
  ASSERT_TRUE(std::holds_alternative<JournalFault>(again));
  EXPECT_EQ(std::get<JournalFault>(again).kind, JournalFault::Kind::KeyTaken);
  // Commands without a key do not collide.
  (void)Begin(*journal, "");
  (void)Begin(*journal, "");
}

TEST(JournalTest, WithdrawTakesBackOnlyWhatIsStillSending) {
  const testing::TempDir dir;
  auto journal = OpenIn(dir);
  const auto refused = Begin(*journal, "refused");
  EXPECT_FALSE(journal->Withdraw(refused));
  EXPECT_FALSE(journal->FindKey("refused"));
  const auto done = Begin(*journal, "done");
  EXPECT_FALSE(journal->Complete(done, "{}", "", 2000));
  EXPECT_FALSE(journal->Withdraw(done));
  EXPECT_TRUE(journal->FindKey("done"));
}

TEST(JournalTest, PruningKeepsUnknownEntriesAndTheNewestRows) {
  const testing::TempDir dir;
  std::int64_t last = 0;
  {
    auto journal = OpenIn(dir);
    (void)Begin(*journal, "cut", 0);   // old and unknown: pruning must keep it
    for (int i = 0; i < 6; ++i) {
      last = Begin(*journal, "k" + std::to_string(i), 1000 + i);
      EXPECT_FALSE(journal->Complete(last, "{}", "", 1000 + i));
    }
  }
  auto journal = OpenIn(dir);
  EXPECT_EQ(journal->MarkInterrupted(), 1);
  EXPECT_EQ(journal->Prune(0, 4, 0), 2);
  EXPECT_FALSE(journal->FindKey("k0"));
  EXPECT_FALSE(journal->FindKey("k1"));
  EXPECT_TRUE(journal->FindKey("k2"));
  // Days: everything completed before the cut-off goes, the unknown entry stays.
  const std::int64_t day = 86'400'000;
  EXPECT_EQ(journal->Prune(1, 0, 1005 + day), 3);
  EXPECT_TRUE(journal->FindKey("k5"));
  EXPECT_TRUE(journal->FindKey("cut"));
  const auto listed = journal->List(0, 10);
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].key, "cut");
  EXPECT_EQ(listed[1].id, last);
  EXPECT_EQ(journal->LastId(), last);
}

TEST(JournalTest, OpenRefusesWhatMayHaveForgottenACommand) {
  const testing::TempDir dir;
  const std::string path = (dir / "journal.sqlite3").string();
  const auto refused = [&](bool may_be_new) {
    auto opened = Journal::Open(path, may_be_new);
    return std::holds_alternative<std::string>(opened) ? std::get<std::string>(opened) : std::string();
  };
  // Missing where a till has run: refused, and nothing is made.
  EXPECT_NE(refused(false).find("--new-till"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A FIFO is never waited for; a link is never followed.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_NE(refused(true).find("not a regular file"), std::string::npos);
  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir / "elsewhere", path);
  EXPECT_NE(refused(true).find("symbolic link"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  std::filesystem::remove(path);
  {
    auto journal = OpenIn(dir);
    (void)Begin(*journal, "k");
  }
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(refused(false), "");
  // Garbage where the header was: refused with the way out.
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write("garbage garbage!", 16);
  }
  const std::string damaged = refused(true);
  EXPECT_NE(damaged.find("integrity check"), std::string::npos) << damaged;
  EXPECT_NE(damaged.find("move it aside"), std::string::npos) << damaged;
}

TEST(JournalTest, AFileUnlinkedOrReplacedIsLostForGood) {
  for (const bool replace : {false, true}) {
    const testing::TempDir dir;
    const std::string path = (dir / "journal.sqlite3").string();
    auto journal = OpenIn(dir);
    (void)Begin(*journal, "before");
    EXPECT_TRUE(journal->Health().writable);
    if (replace) {
      std::filesystem::copy_file(path, path + ".copy");
      std::filesystem::rename(path + ".copy", path);
    } else {
      std::filesystem::remove(path);
    }
    auto after = journal->BeginSending("after", "a", 0x11, "30", 1000);
    ASSERT_TRUE(std::holds_alternative<JournalFault>(after));
    EXPECT_EQ(std::get<JournalFault>(after).kind, JournalFault::Kind::Lost);
    journal->Watch();
    const JournalHealth health = journal->Health();
    EXPECT_TRUE(health.lost);
    EXPECT_FALSE(health.writable);
    EXPECT_NE(health.detail.find(path), std::string::npos) << health.detail;
  }
}

// Batches are 64 entries: a prune of many runs several, and each boundary keeps its count.
TEST(JournalTest, PruningInBatchesCountsExactlyAndSparesUnknownEntries) {
  const testing::TempDir dir;
  auto journal = OpenIn(dir);
  constexpr int kEntries = 600;
  for (int i = 0; i < kEntries; ++i) {
    const auto id = Begin(*journal, "k" + std::to_string(i), 1000 + i);
    if (i % 100 != 7) {
      EXPECT_FALSE(journal->Complete(id, "{}", "", 1000 + i));
    }
  }
  EXPECT_EQ(journal->MarkInterrupted(), kEntries / 100);
  int batches = 0;
  // The newest 300 completed stay; of the older ones only the unknown.
  const int pruned = journal->Prune(0, 300, 0, [&] { return ++batches > 0; });
  const auto left = journal->List(0, kEntries);
  int completed = 0;
  for (const Entry& e : left) completed += e.state == "completed" ? 1 : 0;
  EXPECT_EQ(completed, 300);
  EXPECT_EQ(static_cast<int>(left.size()) - completed, kEntries / 100);
  EXPECT_EQ(pruned, kEntries - kEntries / 100 - 300);
  EXPECT_EQ(batches, 5);
  // A stop between batches ends the prune there.
  EXPECT_EQ(journal->Prune(0, 1, 0, [] { return false; }), 64);
  // Days: the cut-off is found by halving; exactly the completed ones made before it go.
  int older = 0;
  for (const Entry& e : journal->List(0, kEntries)) older += e.state == "completed" && e.created_ms < 1580 ? 1 : 0;
  ASSERT_GT(older, 0);
  const std::int64_t day = 86'400'000;
  EXPECT_EQ(journal->Prune(1, 0, 1580 + day), older);
  for (const Entry& e : journal->List(0, kEntries)) EXPECT_TRUE(e.state == "unknown" || e.created_ms >= 1580);
}

// The journal keeps its statements prepared: none may hold a read open between calls (a
// checkpoint from elsewhere would wait on it for ever), and the journal must still close its file
// (a connection with statements left refuses to close, and its write-ahead log stays behind).
TEST(JournalTest, KeptStatementsHoldNothingOpenAndTheFileCloses) {
  const testing::TempDir dir;
  {
    auto journal = OpenIn(dir);
    const auto id = Begin(*journal, "k");
    EXPECT_FALSE(journal->Complete(id, "{}", "[]", 2000));
    EXPECT_TRUE(std::holds_alternative<JournalFault>(journal->BeginSending("k", "a", 0x11, "30", 3000)));
    EXPECT_TRUE(journal->FindKey("k"));
    EXPECT_TRUE(journal->FindId(id));
    EXPECT_EQ(journal->List(0, 1).size(), 1U);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "journal.sqlite3").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM commands", nullptr, nullptr, nullptr), SQLITE_OK);
    int log_frames = -1;
    int checkpointed = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &checkpointed),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    EXPECT_EQ(log_frames, 0);
    sqlite3_close(other);
  }
  EXPECT_FALSE(dir.Exists("journal.sqlite3-wal"));
}

// The writes go to the log, and the checkpoints of the journal's own connection for them copy
// them into the file: a checkpoint that does nothing lets the log (and the index SQLite maps
// beside it, in the service's memory) grow with every command.
TEST(JournalTest, ACheckpointCopiesTheLogIntoTheFile) {
  const testing::TempDir dir;
  auto journal = OpenIn(dir);
  const auto before = std::filesystem::file_size(dir / "journal.sqlite3");
  // Results that cannot fit the pages the file already has (its opening mark is copied in at open).
  const std::string result = "{\"pad\":\"" + std::string(1000, 'x') + "\"}";
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(journal->Complete(Begin(*journal, "k" + std::to_string(i)), result, "", 2000));
  }
  journal->Checkpoint();
  EXPECT_GT(std::filesystem::file_size(dir / "journal.sqlite3"), before);
  // Nothing written since: the log is emptied, and the entries read back from the file alone.
  EXPECT_GT(std::filesystem::file_size(dir / "journal.sqlite3-wal"), 0U);
  journal->Checkpoint();
  EXPECT_EQ(std::filesystem::file_size(dir / "journal.sqlite3-wal"), 0U);
  ASSERT_TRUE(journal->FindKey("k19"));
  EXPECT_EQ(journal->FindKey("k19")->state, "completed");
  EXPECT_FALSE(journal->Complete(Begin(*journal, "k20"), result, "", 2000));
  EXPECT_EQ(journal->FindKey("k20")->state, "completed");
}

// A completion reaches the disk through SyncLog(): it syncs the log the journal writes, also once
// a checkpoint has emptied it, and a log it cannot reach is an error, never taken as synced.
TEST(JournalTest, SyncLogSyncsTheLogOrSaysWhyNot) {
  {
    const testing::TempDir dir;
    auto journal = OpenIn(dir);
    EXPECT_FALSE(journal->Complete(Begin(*journal, "k1"), "{}", "", 2000));
    EXPECT_EQ(journal->SyncLog(), std::nullopt);
    journal->Checkpoint();
    journal->Checkpoint();
    ASSERT_EQ(std::filesystem::file_size(dir / "journal.sqlite3-wal"), 0U);
    EXPECT_FALSE(journal->Complete(Begin(*journal, "k2"), "{}", "", 2000));
    EXPECT_EQ(journal->SyncLog(), std::nullopt);
  }
  {
    const testing::TempDir dir;
    auto journal = OpenIn(dir);
    EXPECT_FALSE(journal->Complete(Begin(*journal, "k1"), "{}", "", 2000));
    std::filesystem::remove(dir / "journal.sqlite3-wal");
    const std::optional<std::string> error = journal->SyncLog();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("journal.sqlite3-wal"), std::string::npos) << *error;
  }
}

}  // namespace
}  // namespace mirto::daemon
