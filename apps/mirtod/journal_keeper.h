// Looks after the journal off the event loop, on a thread of its own: every second it watches
// the file (unlinked, replaced, cut, read-only) and writes again what the file refused; at start
// and every ten minutes it prunes by the retention limits, in small batches with a pause between
// them, so neither requests nor commands wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "journal.h"

namespace mirto::daemon {

struct Retention {
  int days = 0;   // 0: no limit
  int rows = 0;   // 0: no limit
};

class JournalKeeper {
 public:
  // `retention` is asked before each prune (SIGHUP may change it).
  JournalKeeper(Journal& journal, std::function<Retention()> retention);
  ~JournalKeeper();
  JournalKeeper(const JournalKeeper&) = delete;
  JournalKeeper& operator=(const JournalKeeper&) = delete;

  // Ends a prune after its current batch and the thread; idempotent.
  void Stop();

 private:
  void Run();
  void Prune();
  // Waits `at_most`, watching the file when a second has passed; false when stopping.
  bool Pause(std::chrono::milliseconds at_most);

  Journal& journal_;
  const std::function<Retention()> retention_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point next_watch_;
  std::thread thread_;
};

}  // namespace mirto::daemon
