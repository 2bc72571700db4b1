/*
 * Runs the journal's upkeep on one background thread, which the constructor starts and which
 * alternates a prune with a ten-minute wait. That wait also carries the once-a-second file check,
 * and the pauses between prune batches go through it too, so a long prune does not hold the check
 * back until its end. A stop request wakes the wait and makes it return false, which ends both the
 * prune and the loop. The Journal is held by reference and must outlive this object.
 */
#include "journal_keeper.h"

#include <algorithm>
#include <string>

#include "log.h"

namespace mirto::daemon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWatchEvery = std::chrono::seconds(1);
constexpr auto kPruneEvery = std::chrono::minutes(10);
// Between two prune batches: the workers and readers get the journal in between.
constexpr auto kPrunePause = std::chrono::milliseconds(2);

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

JournalKeeper::JournalKeeper(Journal& journal, std::function<Retention()> retention)
    : journal_(journal), retention_(std::move(retention)) {
  thread_ = std::thread([this] { Run(); });
}

JournalKeeper::~JournalKeeper() { Stop(); }

void JournalKeeper::Stop() {
  {
    // Set under the mutex so that the thread cannot test the flag, miss the notify and then sleep
    // on.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool JournalKeeper::Pause(std::chrono::milliseconds at_most) {
  const auto until = Clock::now() + at_most;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Sleeps to whichever comes first: with a watch due in 1 ms, a 2 ms pause wakes for it, then
      // waits out the rest.
      const auto next = std::min(until, next_watch_);
      if (wake_.wait_until(lock, next, [&] { return stopping_; })) return false;
    }
    const auto now = Clock::now();
    if (now >= next_watch_) {
      journal_.Watch();
      journal_.Retry();
      journal_.Checkpoint();
      next_watch_ = now + kWatchEvery;
    }
    if (now >= until) return true;
  }
}

void JournalKeeper::Prune() {
  const Retention retention = retention_();
  if (retention.days == 0 && retention.rows == 0) return;
  const auto began = Clock::now();
  const int pruned = journal_.Prune(retention.days, retention.rows, NowMs(), [this] {
    journal_.Checkpoint();
    return Pause(kPrunePause);
  });
  if (pruned > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    Log(Priority::Info, "journal: " + std::to_string(pruned) + " old entries pruned in " + std::to_string(ms) + " ms");
  }
}

void JournalKeeper::Run() {
  next_watch_ = Clock::now();
  for (;;) {
    Prune();
    if (!Pause(std::chrono::duration_cast<std::chrono::milliseconds>(kPruneEvery))) return;
  }
}

}  // namespace mirto::daemon
