#pragma once

namespace mirto::frontend {

// Writes "Ошибка в параметрах" and a line end to the console, the usage line to standard error,
// and ends the program with exit code 1.
[[noreturn]] void ParameterError();

}  // namespace mirto::frontend
