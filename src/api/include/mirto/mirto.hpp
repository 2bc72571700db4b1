// The register as a C++ object: one command from parameter fields to a decoded answer, over the
// same core as the `mirto` command, which runs its batch through it. Strings are UTF-8 in and out
// (or code page 866, see TextEncoding); the library converts to and from the register's code
// page. Failures are values (no exceptions, no printing, no exit); no global
// state. Thread safety: one Device per thread; two Devices (or processes) on one device path are
// serialised by the device lock, as two `mirto` processes are. Device::Cancel may be called from
// any thread.
//
// The C++ API is in the static library (libmirto.a; in CMake find_package(mirto) and the target
// mirto::mirto_static): the shared library keeps a stable C ABI and exports only mirto.h's
// functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirto {

// The line speeds, by code: 0..6 = 2400, 4800, 9600, 19200, 38400, 57600, 115200 bit/s.
inline constexpr int kFirstSpeedCode = 0;
inline constexpr int kLastSpeedCode = 6;
// What a device starts with unless told otherwise: 4800 bit/s, and 3 ticks (about 165 ms) of
// waiting for each reply of the line protocol.
inline constexpr int kDefaultSpeedCode = 1;
inline constexpr int kDefaultTimeoutTicks = 3;
inline constexpr int kMaxTimeoutTicks = 255;
// The port numbers: COM1..COM4, the devices that MIRTO_COM1..MIRTO_COM4 name.
inline constexpr int kFirstPortNumber = 1;
inline constexpr int kLastPortNumber = 4;
// The exchange log's name where a program keeps it in its working directory, as `mirto` does.
inline constexpr char kExchangeLogName[] = "downlev.log";

// The command that a search probes with: the register's device type.
inline constexpr std::uint8_t kDeviceTypeCode = 0xFC;

// The exchange's result, as in out.dat: 0 success, 1 the register or the line failed, 3 the port
// is not there or cannot be had, 4 the speed code is out of range.
enum class ExchangeResult : std::uint8_t { Ok = 0, Failed = 1, NoPort = 3, BadSpeed = 4 };

// Why an exchange failed, as a value to switch on; `CommandResult::reason` says it in words.
enum class Failure : std::uint8_t {
  None,
  NoReplyToEnq,      // "no reply to ENQ": the register never answered the enquiry
  BadReplyToEnq,     // the enquiry got bytes other than ACK or NAK
  RequestRefused,    // "request refused N times": NAK or no ACK for the request block
  AnswerCheckWrong,  // "answer check byte wrong N times"
  AnswerIncomplete,  // "answer incomplete": the answer did not start or stopped short
  StaleAnswer,       // the register sent an answer from before; the request was not sent
  StaleAnswerLimit,  // "stale-answer limit": the register kept sending answers
  DeviceLost,        // "device lost": hang-up, I/O error, the device went away
  NotPresent,        // "port not present": no device at the path (or COMn switched off)
  NotTerminal,       // "not a terminal": the path is no serial device
  Busy,              // "port busy": another driver holds the device lock past the wait
  BadSpeed,          // "speed code N out of range"
  Cancelled,         // "cancelled": Device::Cancel ended it
  LogFailed,         // "exchange log ...": the log could not be written; the exchange ended there
  Other,             // the line settings did not take, or another failure
  AnswerNotFitting,  // "answer not to this command N times": good blocks with another command's
                     // code, without an error code, or a count that the answer's own fields
                     // contradict
  AnswersDiffer,     // "two different answers to one request": neither is taken
};

// What the register may have done with the command, told apart wherever a result goes.
enum class Outcome : std::uint8_t {
  NotSent,          // the register never took the request: the command was not executed
  Answered,         // the register's answer to this request is in the result (result Ok)
  MayHaveExecuted,  // the register took the request (or may have), and no answer to it was
                    // accepted: result Failed; find out on the register before running it again
};

// One entry of an exchange log (or of a command's trace): a control byte or a block.
struct LogEntry {
  enum class Direction : std::uint8_t { ToRegister, FromRegister };
  // Other: a byte that is no control byte; Event: a line of the log that is no byte (a time-out,
  // "cannot open the port", the start or end of a record), in `text`.
  enum class Kind : std::uint8_t { Enq, Ack, Nak, RequestBlock, AnswerBlock, Other, Event };
  Direction direction = Direction::ToRegister;
  Kind kind = Kind::Other;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint8_t> code;        // of a block
  std::optional<std::uint8_t> error_code;  // of an answer block
  std::optional<bool> check_ok;            // of a block whose check byte arrived
  std::string text;                        // the log's own line, in UTF-8
  int record = 0;                          // 1 for the log's first exchange record, and so on;
                                           // from a sink: 1 for the command's first exchange
  bool operator==(const LogEntry&) const = default;
};
// Takes each entry of a command's exchanges as it happens, on the thread that runs the command:
// the entries that DecodeLog reads back from the log of the same command, equal one for one.
// The exchange waits for it, so it keeps them and returns (it must not throw or call the Device).
// An answer block is handed on once whole: at its check byte, or when the next line shows it cut.
// With a log file as well, it takes what the file took: nothing after a failed write.
using LogSink = std::function<void(const LogEntry&)>;

// Asked once per Execute, on its thread, just before the command's first request block goes on
// the line (a table command's 0x2E query comes first): the port is open and the register has said
// it is idle. false ends the command there, not sent (result 1, Failure::Cancelled). A caller that
// must record a command before it can reach the register lets that record be written while the
// port opens, and waits for it here.
using RequestGate = std::function<bool()>;


// The exchange log could not be opened or written: the exchange ended there, with the port closed.
struct LogError {
  enum class Operation : std::uint8_t { Open, Create, Read, Write, Close };
  std::string path;
  Operation operation = Operation::Write;
  int system_error = 0;  // errno
};

// One answer field: nothing (an optional number that the register left empty), a number, or a
// text (UTF-8).
using AnswerField = std::variant<std::monostate, std::int64_t, std::string>;

// What the command's exchange counted on its way, as numbers: the counts that `reason` and
// `warning` put in words ("request refused 11 times"). Of the last exchange: after a table
// command's 0x2E query, the command's own (or the query's, when the command was not sent).
struct ExchangeCounts {
  int enq_unanswered = 0;        // ENQ passes that got no reply within the wait
  int enq_other_replies = 0;     // ENQ passes answered by a byte other than ACK or NAK
  int requests_sent = 0;         // request blocks put on the line
  int requests_refused = 0;      // request blocks answered by something other than ACK (NAK, noise)
  int request_ack_timeouts = 0;  // request blocks that got no reply at all
  int answers_bad_check = 0;     // answer blocks whose check byte was wrong (NAK sent)
  int answers_incomplete = 0;    // answers that did not start, or stopped before their check byte
  int answers_not_fitting = 0;   // good blocks that cannot answer this request (NAK sent)
  int answers_accepted = 0;      // answer blocks taken with ACK
  bool operator==(const ExchangeCounts&) const = default;
};

struct CommandResult {
  std::uint8_t code = 0;                  // the command code that was run
  ExchangeResult result = ExchangeResult::Failed;
  std::optional<std::uint8_t> error_code; // the register's, when it answered
  std::string answer_line;                // the text after "0," in out.dat, in UTF-8; empty unless Ok
  std::vector<AnswerField> fields;        // the answer's fields after the code and the error code
  std::string reason;                     // why it failed, from the exchange's counts and events; empty on
                                          // Ok; ends in ": may have been executed" with that outcome
  Failure failure = Failure::None;        // the same as a value
  Outcome outcome = Outcome::NotSent;
  // Answered, but the closing handshake did not end as it should (no reply to the closing ENQ,
  // other bytes, the device gone, the answer sent again): the answer stands. Empty when none.
  std::string warning;
  double ms = 0;                          // wall time of the exchange(s)
  std::optional<LogError> log_error;      // with Failure::LogFailed
  ExchangeCounts counts;                  // all 0 when nothing went on the line
  // A 0x14 that the register accepted: options() holds the new speed code and time-out; a caller
  // that keeps them elsewhere (as `mirto` keeps them in its configuration file) saves them now.
  bool exchange_parameters_changed = false;
  // The exchange went through (result 0): the register answered, though perhaps with an error
  // code of its own.
  [[nodiscard]] bool ok() const { return result == ExchangeResult::Ok; }
  // The exchange went through and the register took the command (error code 0): what every front
  // end calls "ok" (mirtoctl's exit status 0, the result object's "ok", Python's Result.ok).
  [[nodiscard]] bool succeeded() const { return ok() && error_code.value_or(0) == 0; }
};

// Input that the strict rules refuse; nothing was sent. `field` is 1-based, 0 when the whole
// command is at fault (unknown code, too many fields, a bad line).
struct InputError {
  // Rule: a strict input rule; the other three refuse under either rules.
  enum class Kind : std::uint8_t { Rule, NotUtf8, NotInCodePage, LineTooLong };
  std::string message;  // e.g. "field 2: \"0x10\" is not a number"
  int field = 0;
  Kind kind = Kind::Rule;
};

// A device that cannot be used at all (bad path, bad speed code, bad option), or its exchange log
// that cannot be opened (Kind::Log).
struct DeviceError {
  enum class Kind : std::uint8_t { Options, Log };
  std::string message;
  Kind kind = Kind::Options;
};

// How parameter lines and answer texts are given: UTF-8, or code page 866 byte for byte as in.dat
// and out.dat hold them (every byte is a character there). The library converts either to the
// register's code page on the line.
enum class TextEncoding : std::uint8_t { Utf8, Cp866 };

struct DeviceOptions {
  std::string path;               // any serial device path; empty: COM`port_number` below
  int port_number = 0;            // 1..4: the device that MIRTO_COMn names, looked up at every
                                  // exchange as `mirto` does; also the number in the exchange log
  int speed_code = kDefaultSpeedCode;        // kFirstSpeedCode..kLastSpeedCode
  int timeout_ticks = kDefaultTimeoutTicks;  // 0..kMaxTimeoutTicks
  std::string log_path;           // the exchange log, as downlev.log; empty: no log
  LogSink log_sink;               // the same exchanges as entries, in memory; empty: none
  bool lenient = false;           // the batch run's rules for unreadable or too wide input
  int lock_wait_ms = 60000;       // how long an open waits for another driver to let go
  TextEncoding encoding = TextEncoding::Utf8;
  // true: Open refuses a log that cannot be opened. false: the log is first opened by the first
  // exchange, and a log that cannot be written then ends that exchange (Failure::LogFailed).
  bool log_checked_at_open = true;
};

// The request fields of a command, and the layout of its answer, from the codec's own tables.
struct FieldInfo {
  int width = 0;       // bytes
  bool text = false;   // a text field, else a number
  bool sized_by_register = false;  // 0x1E's value: as wide as the register's 0x2E answer says
};
struct CodeInfo {
  std::uint8_t code = 0;
  std::vector<FieldInfo> request;   // empty for a code without request fields
  // The answer's fields after the code and the error code, comma-separated: a number by its width
  // ("2"), a text as "t" and its width ("t40"), an optional number as "o" and its width ("o4"),
  // a character pair "c2", and for widths that the answer decides: "s1" (0x2E's size S), "wS"
  // (S wide), "wF" (as wide as the last 0x2E said), "rest" (to the end of the answer); a field of
  // 8 bytes or less is a number, a wider one a text. Empty for codes whose answer has only the
  // code and the error code.
  std::string answer_layout;
  bool special_layout = false;      // one of the seven layouts with sizes decided by answers
};
[[nodiscard]] std::vector<CodeInfo> Codes();
[[nodiscard]] std::optional<CodeInfo> Code(std::uint8_t code);

// Decodes an exchange log file; an error message when it cannot be read (or its path holds a NUL).
[[nodiscard]] std::variant<std::vector<LogEntry>, std::string> DecodeLog(const std::string& path);

// Each register found, with its speed code. Empty paths: COM1..COM4 (those that are present); a
// path that holds a NUL names no device and is never found. `progress`, when given, is called
// before each probe with the path and the speed code. Setting
// `*cancel` (from any thread) ends the search promptly, with what it found until then.
struct Found {
  std::string path;
  int speed_code = 0;
  int port_number = 0;  // 1..4 when found through MIRTO_COMn
};
using SearchProgress = std::function<void(const std::string& path, int speed_code)>;
[[nodiscard]] std::vector<Found> Search(std::span<const std::string> paths = {},
                                        const SearchProgress& progress = {},
                                        const std::atomic<bool>* cancel = nullptr);

// The walk that Search makes, for a caller that probes in a way of its own (`mirto search` probes
// through a Device that logs each exchange): each place in turn at kFirstSpeedCode..kLastSpeedCode,
// until `answers` says that a register answered there, which ends that place. Setting `*cancel`
// ends the walk before its next probe. Returns each place that answered, with its speed code.
struct SearchPlace {
  std::string path;     // as Found's
  int port_number = 0;  // as Found's
};
using PlaceProbe = std::function<bool(const SearchPlace& place, int speed_code)>;
[[nodiscard]] std::vector<Found> SearchPlaces(std::span<const SearchPlace> places, const PlaceProbe& answers,
                                              const std::atomic<bool>* cancel = nullptr);

// The fields joined into one parameter line (commas inside a field escaped).
[[nodiscard]] std::string LineFromFields(std::span<const std::string> fields);
// The first field of `rest`, a parameter line or what is left of one, with its escapes resolved,
// and how many characters it used up, its ending comma included: the line's own reading.
struct LineField {
  std::string field;
  std::size_t used = 0;
};
[[nodiscard]] LineField NextField(std::string_view rest);
// The 1-based field of a parameter line that byte `offset` falls in, by its commas and escapes.
[[nodiscard]] int FieldAt(std::string_view line, std::size_t offset);

// "11", "fc", "5": a command code written as one or two hexadecimal digits; nothing for anything
// else.
[[nodiscard]] std::optional<std::uint8_t> ParseCommandCode(std::string_view text);

// Code page 866, the register's, and UTF-8. Bytes 0x00..0x7F pass unchanged; 0x80..0xFF are the
// Cyrillic letters, box-drawing and other characters that code page 866 gives them.
[[nodiscard]] std::string Cp866ToUtf8(std::string_view cp866);
// Each byte that is no valid UTF-8, and each character that the code page lacks, becomes `mark`.
[[nodiscard]] std::string Utf8ToCp866(std::string_view utf8, char mark);
// Nothing when `text` is well-formed UTF-8 (shortest forms, no surrogates), else the offset of
// the first byte that is not.
[[nodiscard]] std::optional<std::size_t> InvalidUtf8At(std::string_view text);

[[nodiscard]] const char* Version();

// What opening a device does with a speed code outside kFirstSpeedCode..kLastSpeedCode: refuses
// it, as Device::Open does, or takes any byte (0..255), so that every exchange at such a code ends
// with result 4 (ExchangeResult::BadSpeed), nothing sent, as `mirto` runs with a settings file
// that holds 7 or 8.
enum class SpeedCodeCheck : std::uint8_t { InRange, AnyByte };

// A Device over a Port and a Clock of the caller's: OpenDevice, in mirto/port.hpp.
class Port;
class Clock;

class Device {
 public:
  [[nodiscard]] static std::variant<Device, DeviceError> Open(DeviceOptions options);
  Device(Device&&) noexcept;
  Device& operator=(Device&&) noexcept;
  ~Device();

  // Runs one command as the batch run runs one line (the 0x2E pre-query of 0x1E/0x1F and the 0x14
  // rule included); `line` is the parameter line, in the options' encoding.
  [[nodiscard]] std::variant<CommandResult, InputError> Execute(std::uint8_t code, std::string_view line);
  [[nodiscard]] std::variant<CommandResult, InputError> Execute(std::uint8_t code,
                                                                std::span<const std::string> fields);

  // Ends a running command promptly while the register cannot have taken its request (result 1,
  // reason "cancelled", Outcome::NotSent; also in the wait for the device lock). Once the register
  // may have taken it, the exchange finishes within its own time-outs, so that the answer is
  // received and acknowledged and no later command meets it: the result is then that exchange's.
  // Safe from any thread and from a signal handler; a Cancel that comes before Execute starts
  // is forgotten when it starts.
  void Cancel();

  // In the child of a fork() made while another thread of the parent was inside Execute: lets go
  // of this process's copies of the port's descriptors, leaving the line and its lock to the
  // parent's exchange, so that the child's next Execute opens the port afresh (after the parent
  // is done with it). Only for a child whose one thread is the caller.
  void ForgetAfterFork();

  [[nodiscard]] const DeviceOptions& options() const;
  [[nodiscard]] std::optional<DeviceError> SetTimeoutTicks(int ticks);
  [[nodiscard]] std::optional<DeviceError> SetLog(std::string path);
  void SetLogSink(LogSink sink);  // for the next Execute on; empty: none
  void SetRequestGate(RequestGate gate);  // for the next Execute on; empty: none
  void SetLenient(bool lenient);
  [[nodiscard]] std::optional<DeviceError> SetSpeedCode(int speed_code);
  void SetLockWait(int milliseconds);

 private:
  friend std::variant<Device, DeviceError> OpenDevice(DeviceOptions options, SpeedCodeCheck check);
  friend std::variant<Device, DeviceError> OpenDevice(DeviceOptions options, Port& port, Clock& clock,
                                                      SpeedCodeCheck check);
  struct State;
  explicit Device(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Device::Open with the speed code checked as `check` says.
[[nodiscard]] std::variant<Device, DeviceError> OpenDevice(DeviceOptions options, SpeedCodeCheck check);

}  // namespace mirto
