// The C ABI over the C++ API. Nothing leaves it as an exception: an allocation that fails is
// MIRTO_ENOMEM. Only these functions are exported from the shared library.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "api/c_handle.h"
#include "mirto/mirto.h"
#include "mirto/mirto.hpp"

namespace {

constexpr int kMaxCommandCode = 255;
// Longer than any line that can pass: 255 characters of at most three UTF-8 bytes each. Looked
// for with strnlen, so an unterminated or huge line is never read far; a longer one is refused.
constexpr std::size_t kMaxLineBytes = 4096;
// The longest answer line is 255 characters of code page 866, each at most three bytes in UTF-8.
static_assert(MIRTO_ANSWER_MAX >= 255 * 3 + 1, "MIRTO_ANSWER_MAX holds every answer line");
// C reads the exchange's results as macros: the values of the one ExchangeResult, not a list of
// their own, and mirto_execute returns the result as it is.
static_assert(MIRTO_OK == static_cast<int>(mirto::ExchangeResult::Ok) &&
                  MIRTO_FAILED == static_cast<int>(mirto::ExchangeResult::Failed) &&
                  MIRTO_NO_PORT == static_cast<int>(mirto::ExchangeResult::NoPort) &&
                  MIRTO_BAD_SPEED == static_cast<int>(mirto::ExchangeResult::BadSpeed),
              "mirto.h's results are ExchangeResult's");

int InputErrorCode(const mirto::InputError& error) {
  switch (error.kind) {
    case mirto::InputError::Kind::NotUtf8:
    case mirto::InputError::Kind::LineTooLong:
      return MIRTO_ELINE;
    case mirto::InputError::Kind::NotInCodePage:
      return MIRTO_ECHARSET;
    case mirto::InputError::Kind::Rule:
      break;
  }
  return MIRTO_EINPUT;
}

int OutcomeCode(mirto::Outcome outcome) {
  switch (outcome) {
    case mirto::Outcome::Answered:
      return MIRTO_ANSWERED;
    case mirto::Outcome::MayHaveExecuted:
      return MIRTO_MAY_HAVE_EXECUTED;
    case mirto::Outcome::NotSent:
      break;
  }
  return MIRTO_NOT_SENT;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int mirto_open(const char* path, int speed_code, mirto_device** out) {
  if (out == nullptr) return MIRTO_EINVAL;
  *out = nullptr;
  if (path == nullptr || *path == '\0') return MIRTO_EINVAL;
  if (speed_code < mirto::kFirstSpeedCode || speed_code > mirto::kLastSpeedCode) return MIRTO_ESPEED;
  try {
    mirto::DeviceOptions options;
    options.path = path;
    options.speed_code = speed_code;
    options.lenient = true;  // the batch run's rules, unless MIRTO_OPT_STRICT says otherwise
    auto opened = mirto::Device::Open(std::move(options));
    if (std::holds_alternative<mirto::DeviceError>(opened)) return MIRTO_EINVAL;
    *out = new (std::nothrow) mirto_device(std::get<mirto::Device>(std::move(opened)));
    return *out != nullptr ? 0 : MIRTO_ENOMEM;
  } catch (...) {
    return MIRTO_ENOMEM;
  }
}

int mirto_execute(mirto_device* dev, int command_code, const char* line, char* answer, size_t answer_size) {
  if (answer != nullptr && answer_size > 0) answer[0] = '\0';
  if (dev == nullptr) return MIRTO_EINVAL;
  try {
    // Whatever this call returns, the handle then tells of this call, not of the one before.
    mirto_device::LastCall& last = dev->Last();
    last = {};
    std::string& message = last.message;
    const auto refused = [&message](int code) {
      message = mirto_strerror(code);
      return code;
    };
    if (line == nullptr || answer == nullptr) return refused(MIRTO_EINVAL);
    if (answer_size < MIRTO_ANSWER_MAX) return refused(MIRTO_ESPACE);
    if (command_code < 0 || command_code > kMaxCommandCode) return refused(MIRTO_ECODE);
    // One byte past the limit is looked at: a line of exactly kMaxLineBytes is not over it.
    const std::size_t length = strnlen(line, kMaxLineBytes + 1);
    if (length > kMaxLineBytes) {
      message = "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes";
      return MIRTO_ELINE;
    }
    const std::lock_guard turn(dev->turn);
    auto outcome = dev->device.Execute(static_cast<std::uint8_t>(command_code), std::string_view(line, length));
    if (const auto* error = std::get_if<mirto::InputError>(&outcome)) {
      message = error->message;
      return InputErrorCode(*error);
    }
    const mirto::CommandResult& result = std::get<mirto::CommandResult>(outcome);
    message = result.reason;
    last.warning = result.warning;
    last.outcome = OutcomeCode(result.outcome);
    if (result.ok()) {
      // MIRTO_ANSWER_MAX holds the longest line there is (255 characters, three bytes at most each).
      const std::size_t n = std::min(result.answer_line.size(), answer_size - 1);
      std::memcpy(answer, result.answer_line.data(), n);
      answer[n] = '\0';
    }
    return static_cast<int>(result.result);
  } catch (...) {
    return MIRTO_ENOMEM;
  }
}

void mirto_cancel(mirto_device* dev) {
  if (dev != nullptr) dev->device.Cancel();
}

int mirto_set_option(mirto_device* dev, int option, long value) {
  if (dev == nullptr) return MIRTO_EINVAL;
  const std::lock_guard turn(dev->turn);
  switch (option) {
    case MIRTO_OPT_TIMEOUT_TICKS:
      if (value < 0 || value > 255) return MIRTO_EINVAL;
      return dev->device.SetTimeoutTicks(static_cast<int>(value)) ? MIRTO_EINVAL : 0;
    case MIRTO_OPT_STRICT:
      if (value != 0 && value != 1) return MIRTO_EINVAL;
      dev->device.SetLenient(value == 0);
      return 0;
    case MIRTO_OPT_SPEED_CODE:
      if (value < mirto::kFirstSpeedCode || value > mirto::kLastSpeedCode) return MIRTO_ESPEED;
      return dev->device.SetSpeedCode(static_cast<int>(value)) ? MIRTO_ESPEED : 0;
    case MIRTO_OPT_LOCK_WAIT_MS:
      if (value < 0 || value > 24L * 3600 * 1000) return MIRTO_EINVAL;
      dev->device.SetLockWait(static_cast<int>(value));
      return 0;
    default:
      return MIRTO_EINVAL;
  }
}

int mirto_get_option(const mirto_device* dev, int option, long* value) {
  if (dev == nullptr || value == nullptr) return MIRTO_EINVAL;
  // A copy, taken in turn: a 0x14 under way in another thread changes the speed code.
  mirto::DeviceOptions options;
  try {
    const std::lock_guard turn(const_cast<mirto_device*>(dev)->turn);
    options = dev->device.options();
  } catch (...) {
    return MIRTO_ENOMEM;
  }
  switch (option) {
    case MIRTO_OPT_TIMEOUT_TICKS:
      *value = options.timeout_ticks;
      return 0;
    case MIRTO_OPT_STRICT:
      *value = options.lenient ? 0 : 1;
      return 0;
    case MIRTO_OPT_SPEED_CODE:
      *value = options.speed_code;
      return 0;
    case MIRTO_OPT_LOCK_WAIT_MS:
      *value = options.lock_wait_ms;
      return 0;
    default:
      return MIRTO_EINVAL;
  }
}

int mirto_set_log(mirto_device* dev, const char* path) {
  if (dev == nullptr) return MIRTO_EINVAL;
  try {
    std::string& message = dev->Last().message;
    message.clear();
    const std::lock_guard turn(dev->turn);
    if (auto error = dev->device.SetLog(path != nullptr ? path : "")) {
      message = error->message;
      return MIRTO_ELOG;
    }
    return 0;
  } catch (...) {
    return MIRTO_ENOMEM;
  }
}

const char* mirto_last_message(const mirto_device* dev) {
  if (dev == nullptr) return "";
  try {
    const mirto_device::LastCall* last = dev->LastOfThisThread();
    return last != nullptr ? last->message.c_str() : "";
  } catch (...) {
    return "";
  }
}

int mirto_last_outcome(const mirto_device* dev) {
  if (dev == nullptr) return MIRTO_NOT_SENT;
  try {
    const mirto_device::LastCall* last = dev->LastOfThisThread();
    return last != nullptr ? last->outcome : MIRTO_NOT_SENT;
  } catch (...) {
    return MIRTO_NOT_SENT;
  }
}

const char* mirto_last_warning(const mirto_device* dev) {
  if (dev == nullptr) return "";
  try {
    const mirto_device::LastCall* last = dev->LastOfThisThread();
    return last != nullptr ? last->warning.c_str() : "";
  } catch (...) {
    return "";
  }
}

const char* mirto_strerror(int code) {
  switch (code) {
    case MIRTO_OK: return "success";
    case MIRTO_FAILED: return "the register or the line failed";
    case MIRTO_NO_PORT: return "the port is not present, not a terminal, or busy";
    case MIRTO_BAD_SPEED: return "speed code out of range";
    case MIRTO_EINVAL: return "invalid argument";
    case MIRTO_ESPEED: {
      static const std::string text =
          "speed code outside " + std::to_string(mirto::kFirstSpeedCode) + ".." + std::to_string(mirto::kLastSpeedCode);
      return text.c_str();
    }
    case MIRTO_ECODE: return "command code outside 0..255";
    case MIRTO_ELINE: return "parameter line too long or not UTF-8";
    case MIRTO_ECHARSET: return "a character the register's code page cannot hold";
    case MIRTO_ESPACE: return "answer buffer smaller than MIRTO_ANSWER_MAX";
    case MIRTO_ENOMEM: return "out of memory";
    case MIRTO_EINPUT: return "the strict input rules refuse the line";
    case MIRTO_ELOG: return "the exchange log cannot be opened";
    default: return "unknown result";
  }
}

const char* mirto_version(void) { return mirto::Version(); }

void mirto_close(mirto_device* dev) { delete dev; }

}  // extern "C"
#pragma GCC visibility pop
