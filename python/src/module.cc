// mirto._mirto: the library's C++ API as Python objects. The package's Python side (mirto/__init__.py)
// shapes the arguments; this side runs the exchanges without the GIL and turns the library's
// values into the package's own types (mirto/_types.py).
//
// Interrupting an exchange: Python runs signal handlers only in the main thread, and only when
// that thread runs Python code. So an exchange started from the main thread runs on a worker
// thread while the main thread waits with the GIL released, looking at pending signals every
// kSignalPoll; when a handler raises (Ctrl-C's KeyboardInterrupt), the exchange is cancelled, the
// worker ends with the port released, and the exception goes to the caller. A search is
// interrupted the same way. Other threads never see signals, so they run the exchange themselves.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "code_json.h"
#include "command_code_text.h"
#include "found_json.h"
#include "mirto/mirto.hpp"
#include "result_json.h"
#include "trace_json.h"

namespace py = pybind11;

namespace {

constexpr std::chrono::milliseconds kSignalPoll{10};

using Outcome = std::variant<mirto::CommandResult, mirto::InputError>;
// A command's outcome and, when the device keeps a trace, its exchanges.
struct Ran {
  Outcome outcome;
  std::vector<mirto::LogEntry> trace;
};

py::module_ Types() { return py::module_::import("mirto._types"); }

// The library's strings are UTF-8; an odd byte must not cost the caller an answer the register
// gave, so it comes through as a surrogate escape instead of an exception.
py::str Text(const std::string& text) {
  PyObject* object = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (object == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(object);
}

[[noreturn]] void Raise(const py::object& type, const py::object& value) {
  PyErr_SetObject(type.ptr(), value.ptr());
  throw py::error_already_set();
}

[[noreturn]] void RaiseDeviceError(const std::string& message) {
  const py::object type = Types().attr("DeviceError");
  Raise(type, type(Text(message)));
}

// The object that every other front end shows for the same value (apps/common), as JSON text:
// the package's as_dict() reads it, so that Python's dicts are mirtoctl's and mirtod's objects.
std::string JsonText(const nlohmann::ordered_json& json) {
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

py::object AnswerFieldToPython(const mirto::AnswerField& field) {
  if (const auto* number = std::get_if<std::int64_t>(&field)) return py::int_(*number);
  if (const auto* text = std::get_if<std::string>(&field)) return Text(*text);
  return py::none();
}

const char* FailureName(mirto::Failure failure) {
  using F = mirto::Failure;
  switch (failure) {
    case F::None: return "NONE";
    case F::NoReplyToEnq: return "NO_REPLY_TO_ENQ";
    case F::BadReplyToEnq: return "BAD_REPLY_TO_ENQ";
    case F::RequestRefused: return "REQUEST_REFUSED";
    case F::AnswerCheckWrong: return "ANSWER_CHECK_WRONG";
    case F::AnswerIncomplete: return "ANSWER_INCOMPLETE";
    case F::StaleAnswer: return "STALE_ANSWER";
    case F::StaleAnswerLimit: return "STALE_ANSWER_LIMIT";
    case F::DeviceLost: return "DEVICE_LOST";
    case F::NotPresent: return "NOT_PRESENT";
    case F::NotTerminal: return "NOT_TERMINAL";
    case F::Busy: return "BUSY";
    case F::BadSpeed: return "BAD_SPEED";
    case F::Cancelled: return "CANCELLED";
    case F::LogFailed: return "LOG_FAILED";
    case F::Other: return "OTHER";
    case F::AnswerNotFitting: return "ANSWER_NOT_FITTING";
    case F::AnswersDiffer: return "ANSWERS_DIFFER";
  }
  return "OTHER";
}

const char* OutcomeName(mirto::Outcome outcome) {
  switch (outcome) {
    case mirto::Outcome::Answered: return "ANSWERED";
    case mirto::Outcome::MayHaveExecuted: return "MAY_HAVE_EXECUTED";
    case mirto::Outcome::NotSent: break;
  }
  return "NOT_SENT";
}

const char* KindName(mirto::LogEntry::Kind kind) {
  using K = mirto::LogEntry::Kind;
  switch (kind) {
    case K::Enq: return "ENQ";
    case K::Ack: return "ACK";
    case K::Nak: return "NAK";
    case K::RequestBlock: return "REQUEST_BLOCK";
    case K::AnswerBlock: return "ANSWER_BLOCK";
    case K::Other: return "OTHER";
    case K::Event: return "EVENT";
  }
  return "OTHER";
}

py::object EntryToPython(const py::module_& types, const mirto::LogEntry& entry) {
  const auto optional_int = [](const std::optional<std::uint8_t>& value) {
    return value ? py::object(py::int_(*value)) : py::none();
  };
  const bool to_register = entry.direction == mirto::LogEntry::Direction::ToRegister;
  return types.attr("LogEntry")(
      py::arg("direction") = types.attr("Direction").attr(to_register ? "TO_REGISTER" : "FROM_REGISTER"),
      py::arg("kind") = types.attr("Kind").attr(KindName(entry.kind)),
      py::arg("data") = py::bytes(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size()),
      py::arg("code") = optional_int(entry.code), py::arg("error_code") = optional_int(entry.error_code),
      py::arg("check_ok") = entry.check_ok ? py::object(py::bool_(*entry.check_ok)) : py::none(),
      py::arg("text") = Text(entry.text), py::arg("record") = entry.record,
      py::arg("_json") = JsonText(mirto::apps::TraceEntryJson(entry)));
}

py::object CountsToPython(const py::module_& types, const mirto::ExchangeCounts& c) {
  return types.attr("ExchangeCounts")(
      py::arg("enq_unanswered") = c.enq_unanswered, py::arg("enq_other_replies") = c.enq_other_replies,
      py::arg("requests_sent") = c.requests_sent, py::arg("requests_refused") = c.requests_refused,
      py::arg("request_ack_timeouts") = c.request_ack_timeouts, py::arg("answers_bad_check") = c.answers_bad_check,
      py::arg("answers_incomplete") = c.answers_incomplete, py::arg("answers_not_fitting") = c.answers_not_fitting,
      py::arg("answers_accepted") = c.answers_accepted);
}

py::object ResultToPython(const mirto::CommandResult& result, const std::vector<mirto::LogEntry>& trace) {
  const py::module_ types = Types();
  py::list entries;
  for (const mirto::LogEntry& entry : trace) entries.append(EntryToPython(types, entry));
  py::list fields;
  for (const mirto::AnswerField& field : result.fields) fields.append(AnswerFieldToPython(field));
  return types.attr("Result")(
      py::arg("code") = result.code,
      py::arg("result") = types.attr("ExchangeResult")(static_cast<int>(result.result)),
      py::arg("error_code") = result.error_code ? py::object(py::int_(*result.error_code)) : py::none(),
      py::arg("fields") = fields, py::arg("reason") = Text(mirto::apps::ReasonOf(result)), py::arg("ms") = result.ms,
      py::arg("answer_line") = Text(result.answer_line),
      py::arg("failure") = types.attr("Failure").attr(FailureName(result.failure)),
      py::arg("outcome") = types.attr("Outcome").attr(OutcomeName(result.outcome)),
      py::arg("warning") = Text(result.warning), py::arg("counts") = CountsToPython(types, result.counts),
      py::arg("trace") = py::tuple(entries), py::arg("_json") = JsonText(mirto::apps::ResultJson(result)));
}

bool OnMainThread() {
  const py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Runs `run` on a worker thread while this, the main thread, waits without the GIL and looks at
// pending signals; when a handler raises, `cancel` asks the worker to stop, and once it has, the
// handler's exception goes to the caller.
template <typename Value, typename Run, typename Cancel>
Value RunInterruptibly(Run& run, Cancel cancel, const std::function<void(const Value&)>& interrupted_with = {}) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr failure;
  } shared;
  bool interrupted = false;
  {
    const py::gil_scoped_release nogil;
    std::thread worker([&shared, &run]() {
      std::optional<Value> value;
      std::exception_ptr failure;
      try {
        value.emplace(run());
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard lock(shared.mutex);
      shared.value = std::move(value);
      shared.failure = failure;
      shared.done = true;
      shared.done_changed.notify_one();
    });
    std::unique_lock lock(shared.mutex);
    while (!shared.done_changed.wait_for(lock, kSignalPoll, [&shared] { return shared.done; })) {
      lock.unlock();
      if (!interrupted) {
        const py::gil_scoped_acquire gil;
        interrupted = PyErr_CheckSignals() != 0;  // the handler's exception stays pending
      }
      // Again at every poll: an exchange that had not begun yet (waiting for its turn on a
      // shared Device) starts with the cancel request cleared.
      if (interrupted) cancel();
      lock.lock();
    }
    lock.unlock();
    worker.join();
  }
  // A signal that came after the last look: its handler runs now, and the value goes with it.
  if (!interrupted) interrupted = PyErr_CheckSignals() != 0;
  if (interrupted) {
    if (shared.value && interrupted_with) interrupted_with(*shared.value);
    throw py::error_already_set();
  }
  if (shared.failure) std::rethrow_exception(shared.failure);
  return std::move(*shared.value);
}

// The device behind one Python object. The pointer is shared so that close() or the object's end
// never pulls the device from under an exchange still running on it; `busy_` lets two Python
// threads that share one object take turns instead of running one Device at once.
class PyDevice {
 public:
  PyDevice(const std::string& path, int speed, int timeout_ticks, const std::optional<std::string>& log, bool lenient) {
    mirto::DeviceOptions options;
    options.path = path;
    options.speed_code = speed;
    options.timeout_ticks = timeout_ticks;
    options.log_path = log.value_or("");
    options.lenient = lenient;
    auto opened = mirto::Device::Open(std::move(options));
    if (auto* error = std::get_if<mirto::DeviceError>(&opened)) RaiseDeviceError(error->message);
    device_ = std::make_shared<mirto::Device>(std::move(std::get<mirto::Device>(opened)));
  }

  py::object ExecuteLine(int code, const std::string& line) {
    return Execute(code, [&line](mirto::Device& device, std::uint8_t c) { return device.Execute(c, line); });
  }

  py::object ExecuteFields(int code, const std::vector<std::string>& fields) {
    return Execute(code, [&fields](mirto::Device& device, std::uint8_t c) {
      return device.Execute(c, std::span<const std::string>(fields));
    });
  }

  void Cancel() {
    if (const std::shared_ptr<mirto::Device> device = Current()) device->Cancel();
  }

  void Close() {
    const std::lock_guard lock(*pointer_mutex_);
    device_.reset();
  }

  [[nodiscard]] bool closed() const {
    const std::lock_guard lock(*pointer_mutex_);
    return device_ == nullptr;
  }

  // In the child of os.fork() (the package's fork handler): a thread of the parent that held a
  // turn, or ran an exchange, is not there. Its locks are left held for good and replaced by
  // new ones, and the device lets go of the descriptors of the parent's exchange, which goes on
  // in the parent; the child's next exchange opens the port afresh.
  void AfterForkInChild() {
    (void)pointer_mutex_.release();  // NOLINT(bugprone-unused-return-value): held by a thread that is gone
    pointer_mutex_ = std::make_unique<std::mutex>();
    (void)busy_.release();  // NOLINT(bugprone-unused-return-value)
    busy_ = std::make_unique<std::mutex>();
    if (device_ != nullptr) {
      device_->ForgetAfterFork();
      // A lost thread may have been filling the trace: the child's is a new one.
      trace_ = std::make_shared<std::vector<mirto::LogEntry>>();
      if (device_->options().log_sink) device_->SetLogSink(SinkInto(trace_));
    }
  }

  [[nodiscard]] bool Trace() { return static_cast<bool>(Options().log_sink); }

  void SetTrace(bool keep) {
    const std::shared_ptr<mirto::Device> device = Open();
    const py::gil_scoped_release nogil;
    const std::lock_guard turn(*busy_);
    device->SetLogSink(keep ? SinkInto(trace_) : mirto::LogSink());
  }

  // A copy, taken in turn: a successful 0x14 changes the speed code and the time-out.
  [[nodiscard]] mirto::DeviceOptions Options() {
    const std::shared_ptr<mirto::Device> device = Open();
    const py::gil_scoped_release nogil;
    const std::lock_guard turn(*busy_);
    return device->options();
  }

  void SetTimeoutTicks(int ticks) {
    const std::shared_ptr<mirto::Device> device = Open();
    std::optional<mirto::DeviceError> error;
    {
      const py::gil_scoped_release nogil;
      const std::lock_guard turn(*busy_);
      error = device->SetTimeoutTicks(ticks);
    }
    if (error) RaiseDeviceError(error->message);
  }

  void SetLog(const std::optional<std::string>& path) {
    const std::shared_ptr<mirto::Device> device = Open();
    std::optional<mirto::DeviceError> error;
    {
      const py::gil_scoped_release nogil;
      const std::lock_guard turn(*busy_);
      error = device->SetLog(path.value_or(""));
    }
    if (error) RaiseDeviceError(error->message);
  }

 private:
  static mirto::LogSink SinkInto(std::shared_ptr<std::vector<mirto::LogEntry>> entries) {
    return [entries = std::move(entries)](const mirto::LogEntry& entry) { entries->push_back(entry); };
  }

  [[nodiscard]] std::shared_ptr<mirto::Device> Current() const {
    const std::lock_guard lock(*pointer_mutex_);
    return device_;
  }

  [[nodiscard]] std::shared_ptr<mirto::Device> Open() const {
    std::shared_ptr<mirto::Device> device = Current();
    if (device == nullptr) throw py::value_error("the device is closed");
    return device;
  }

  template <typename Run>
  py::object Execute(int code, Run run) {
    if (code < 0 || code > 0xFF) {
      const py::object type = Types().attr("InputError");
      Raise(type, type(Text("command code " + std::to_string(code) + " is out of range (00..FF)"), 0));
    }
    const std::shared_ptr<mirto::Device> device = Open();
    const auto command = static_cast<std::uint8_t>(code);
    const std::shared_ptr<std::vector<mirto::LogEntry>> entries = trace_;
    auto in_turn = [this, &device, &run, &entries, command]() {
      const std::lock_guard turn(*busy_);
      entries->clear();
      Ran ran{run(*device, command), {}};
      ran.trace = std::move(*entries);  // taken in turn: the next command's are its own
      entries->clear();
      return ran;
    };
    Ran ran = OnMainThread()
                  ? RunInterruptibly<Ran>(in_turn, [&device] { device->Cancel(); }, AttachToPendingException)
                  : RunReleased(in_turn);
    if (auto* input = std::get_if<mirto::InputError>(&ran.outcome)) {
      const py::object type = Types().attr("InputError");
      Raise(type, type(Text(input->message), input->field, py::int_(code)));
    }
    const mirto::CommandResult& result = std::get<mirto::CommandResult>(ran.outcome);
    try {
      return ResultToPython(result, ran.trace);
    } catch (py::error_already_set& interrupt) {
      // Ctrl-C while the Result was being made: the command ran all the same, so the
      // KeyboardInterrupt carries it, as one during the exchange does.
      if (!interrupt.matches(PyExc_KeyboardInterrupt)) throw;
      interrupt.restore();
      AttachToPendingException(ran);
      throw py::error_already_set();
    }
  }

  // The command that an interrupt let finish (the register may have it) is not lost: the
  // pending exception carries its Result as `result`, None when nothing was sent.
  static void AttachToPendingException(const Ran& ran) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) {
      py::object result = py::none();
      const auto* command = std::get_if<mirto::CommandResult>(&ran.outcome);
      if (command != nullptr && command->outcome != mirto::Outcome::NotSent) result = ResultToPython(*command, ran.trace);
      if (PyObject_SetAttrString(value, "result", result.ptr()) != 0) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
  }

  template <typename Run>
  static Ran RunReleased(Run& run) {
    const py::gil_scoped_release nogil;
    return run();
  }

  // Pointers, so that a child of fork() can put new ones in place of those a lost thread held.
  std::unique_ptr<std::mutex> pointer_mutex_ = std::make_unique<std::mutex>();
  std::shared_ptr<mirto::Device> device_;
  std::unique_ptr<std::mutex> busy_ = std::make_unique<std::mutex>();
  // The running command's trace: shared with the device's sink, which may outlive this object.
  std::shared_ptr<std::vector<mirto::LogEntry>> trace_ = std::make_shared<std::vector<mirto::LogEntry>>();
};

py::list Codes() {
  const py::module_ types = Types();
  py::list codes;
  for (const mirto::CodeInfo& info : mirto::Codes()) {
    py::list request;
    for (const mirto::FieldInfo& field : info.request) {
      request.append(types.attr("FieldInfo")(py::arg("width") = field.width, py::arg("text") = field.text,
                                             py::arg("sized_by_register") = field.sized_by_register));
    }
    codes.append(types.attr("CodeInfo")(py::arg("code") = info.code, py::arg("request") = py::tuple(request),
                                         py::arg("answer_layout") = Text(info.answer_layout),
                                         py::arg("special_layout") = info.special_layout,
                                         py::arg("_json") = JsonText(mirto::apps::CodeJson(info))));
  }
  return codes;
}

py::list DecodeLog(const std::string& path) {
  std::variant<std::vector<mirto::LogEntry>, std::string> decoded;
  {
    const py::gil_scoped_release nogil;
    decoded = mirto::DecodeLog(path);
  }
  if (const auto* message = std::get_if<std::string>(&decoded)) {
    PyErr_SetObject(PyExc_OSError, Text(*message).ptr());
    throw py::error_already_set();
  }
  const py::module_ types = Types();
  py::list entries;
  for (const mirto::LogEntry& entry : std::get<std::vector<mirto::LogEntry>>(decoded)) {
    entries.append(EntryToPython(types, entry));
  }
  return entries;
}

py::list Search(const std::vector<std::string>& paths) {
  std::atomic<bool> cancel{false};
  auto run = [&paths, &cancel] { return mirto::Search(paths, {}, &cancel); };
  std::vector<mirto::Found> found;
  if (OnMainThread()) {
    found = RunInterruptibly<std::vector<mirto::Found>>(run, [&cancel] { cancel.store(true); });
  } else {
    const py::gil_scoped_release nogil;
    found = run();
  }
  const py::object found_type = Types().attr("Found");
  py::list registers;
  for (const mirto::Found& one : found) {
    registers.append(found_type(py::arg("path") = Text(one.path), py::arg("speed_code") = one.speed_code,
                                py::arg("port") = one.port_number, py::arg("_json") = JsonText(mirto::apps::FoundJson(one))));
  }
  return registers;
}

}  // namespace

PYBIND11_MODULE(_mirto, module) {
  module.doc() = "The compiled core of the mirto package; use the package itself (import mirto).";
  module.def("version", [] { return std::string(mirto::Version()); }, "The library's version.");
  // The library's defaults, for the package's own signatures.
  module.attr("DEFAULT_SPEED_CODE") = mirto::kDefaultSpeedCode;
  module.attr("DEFAULT_TIMEOUT_TICKS") = mirto::kDefaultTimeoutTicks;
  module.def("codes", &Codes, "Every command code that the tables know, as mirto.CodeInfo.");
  module.def("decode_log", &DecodeLog, py::arg("path"), "The entries of an exchange log, as mirto.LogEntry.");
  module.def("search", &Search, py::arg("paths"), "The registers found on the paths (empty: COM1..COM4).");
  module.def(
      "refusal_json",
      [](std::optional<int> code, const std::string& reason, int field) {
        const std::optional<std::uint8_t> byte =
            code && *code >= 0 && *code <= 0xFF ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*code)) : std::nullopt;
        return JsonText(mirto::apps::RefusalJson({byte, reason, field}));
      },
      py::arg("code"), py::arg("reason"), py::arg("field"), "The refusal object of input refused before sending.");
  // The values of mirto.ExchangeResult, named once in the library.
  module.attr("RESULT_OK") = static_cast<int>(mirto::ExchangeResult::Ok);
  module.attr("RESULT_FAILED") = static_cast<int>(mirto::ExchangeResult::Failed);
  module.attr("RESULT_NO_PORT") = static_cast<int>(mirto::ExchangeResult::NoPort);
  module.attr("RESULT_BAD_SPEED") = static_cast<int>(mirto::ExchangeResult::BadSpeed);
  // mirto.Result.ok asks the library, so that Python's ok is the one that mirtoctl and mirtod say.
  module.def(
      "succeeded",
      [](std::uint8_t result, std::optional<std::uint8_t> error_code) {
        mirto::CommandResult made;
        made.result = static_cast<mirto::ExchangeResult>(result);
        made.error_code = error_code;
        return made.succeeded();
      },
      py::arg("result"), py::arg("error_code"), "CommandResult::succeeded(): the result is 0 and the error code 0.");
  module.def(
      "command_code",
      [](const py::bytes& text) {
        const auto read = mirto::apps::ReadCommandCode(std::string(text));
        if (const auto* refused = std::get_if<std::string>(&read)) {
          const py::object type = Types().attr("InputError");
          Raise(type, type(Text(*refused), 0));
        }
        return std::get<std::uint8_t>(read);
      },
      py::arg("text"), "A command code given as one or two hexadecimal digits (UTF-8 bytes), as mirtoctl reads it.");
  module.def("field_at", [](std::string_view line, std::size_t offset) { return mirto::FieldAt(line, offset); },
             py::arg("line"), py::arg("offset"), "The 1-based field of a parameter line that byte `offset` falls in.");
  module.def("line_from_fields", [](const std::vector<std::string>& fields) { return mirto::LineFromFields(fields); },
             py::arg("fields"), "The fields joined into one parameter line, commas inside a field escaped.");

  py::class_<PyDevice>(module, "Device", "One register on a serial device path; see mirto.Device.")
      .def(py::init<const std::string&, int, int, const std::optional<std::string>&, bool>(), py::arg("path"),
           py::arg("speed"), py::arg("timeout_ticks"), py::arg("log"), py::arg("lenient"))
      .def("execute_line", &PyDevice::ExecuteLine, py::arg("code"), py::arg("line"))
      .def("execute_fields", &PyDevice::ExecuteFields, py::arg("code"), py::arg("fields"))
      .def("cancel", &PyDevice::Cancel)
      .def("close", &PyDevice::Close)
      .def("after_fork_in_child", &PyDevice::AfterForkInChild)
      .def_property_readonly("closed", &PyDevice::closed)
      .def_property_readonly("path", [](PyDevice& d) { return Text(d.Options().path); })
      .def_property_readonly("speed", [](PyDevice& d) { return d.Options().speed_code; })
      .def_property_readonly("lenient", [](PyDevice& d) { return d.Options().lenient; })
      .def_property("timeout_ticks", [](PyDevice& d) { return d.Options().timeout_ticks; },
                    &PyDevice::SetTimeoutTicks)
      .def_property("log",
                    [](PyDevice& d) -> py::object {
                      const std::string log = d.Options().log_path;
                      return log.empty() ? py::none() : py::object(Text(log));
                    },
                    &PyDevice::SetLog)
      .def_property("trace", &PyDevice::Trace, &PyDevice::SetTrace);
}
