// mirtoctl's exit status: 0 every command succeeded, 1 at least one failed at the register or on
// the line, 2 a usage or input error, 3 the device cannot be opened, 4 at least one failed after
// the register took it, so it may have been executed, 5 a result could not be written to standard
// output, 6 the exchange log could not be opened or written. When a run meets several, the one that
// says most about what to fix wins: 4 (the register's state is not known), then 2, then 5, then 6,
// then 3, then 1.
#pragma once

#include <mirto/mirto.hpp>

namespace mirto::ctl {

enum class ExitStatus : int {
  kOk = 0,
  kFailed = 1,
  kUsage = 2,
  kNoDevice = 3,
  kMayHaveExecuted = 4,
  kOutputFailed = 5,
  kLogFailed = 6,
};

// The number the process ends with: the one place where a status becomes a number.
[[nodiscard]] constexpr int ExitCode(ExitStatus status) { return static_cast<int>(status); }

// The status one command's result asks for. An answer with an error code from the register is a
// command that failed at the register.
[[nodiscard]] constexpr ExitStatus StatusOf(const CommandResult& result) {
  if (result.outcome == Outcome::MayHaveExecuted) return ExitStatus::kMayHaveExecuted;
  if (result.failure == Failure::LogFailed) return ExitStatus::kLogFailed;
  if (result.succeeded()) return ExitStatus::kOk;
  return result.result == ExchangeResult::NoPort ? ExitStatus::kNoDevice : ExitStatus::kFailed;
}

class ExitTally {
 public:
  void Note(ExitStatus status) {
    if (Rank(status) > Rank(worst_)) worst_ = status;
  }
  [[nodiscard]] ExitStatus worst() const { return worst_; }

 private:
  static constexpr int Rank(ExitStatus s) {
    switch (s) {
      case ExitStatus::kOk: return 0;
      case ExitStatus::kFailed: return 1;
      case ExitStatus::kNoDevice: return 2;
      case ExitStatus::kLogFailed: return 3;
      case ExitStatus::kOutputFailed: return 4;
      case ExitStatus::kUsage: return 5;
      case ExitStatus::kMayHaveExecuted: return 6;
    }
    return 0;
  }
  ExitStatus worst_ = ExitStatus::kOk;
};

}  // namespace mirto::ctl
