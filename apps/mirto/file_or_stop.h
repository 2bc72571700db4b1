// The front end's own files (in.dat, out.dat, mirtof.cfg): the file layer reports a failure as a
// value, and here it becomes what the program does with it, with no port open: the end by the
// stop signal that cut the operation short, or else the input/output error stop.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "io_error_stop.h"

namespace mirto::frontend {

[[noreturn]] void FileErrorStop(const files::FileError& error);

inline void StopIfFailed(const std::optional<files::FileError>& error) {
  if (error) FileErrorStop(*error);
}

template <class T>
[[nodiscard]] T ValueOrStop(std::variant<T, files::FileError> result) {
  if (auto* error = std::get_if<files::FileError>(&result)) FileErrorStop(*error);
  return std::get<T>(std::move(result));
}

}  // namespace mirto::frontend
