// The same two commands through the C++ API: typed answer fields, reasons as text.
//   in CMake: find_package(mirto) and target_link_libraries(... mirto::mirto_static)
#include <cstdio>
#include <cstdlib>
#include <mirto/mirto.hpp>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DEVICE SPEED-CODE\n", argv[0]);
    return 2;
  }
  auto opened = mirto::Device::Open({.path = argv[1], .speed_code = std::atoi(argv[2])});
  // Open returns either a device or an error, so the error is ruled out before std::get takes the
  // device.
  if (auto* error = std::get_if<mirto::DeviceError>(&opened)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error->message.c_str());
    return 3;
  }
  // A reference into `opened`, which therefore has to outlive every use of `device`.
  mirto::Device& device = std::get<mirto::Device>(opened);
  int status = 0;
  // The first pair spells out its type so that the list's element type can be deduced; the second
  // follows it.
  for (auto [code, line] : {std::pair<std::uint8_t, const char*>{0xFC, ""}, {0x11, "30"}}) {
    auto outcome = device.Execute(code, std::string_view(line));
    // An input error ends the program with 2, whereas a failed command only sets status 1 and lets
    // the next one run.
    if (auto* error = std::get_if<mirto::InputError>(&outcome)) {
      std::fprintf(stderr, "%02X: %s\n", code, error->message.c_str());
      return 2;
    }
    const auto& result = std::get<mirto::CommandResult>(outcome);
    if (!result.ok()) {
      std::fprintf(stderr, "%02X: %s\n", code, result.reason.c_str());
      status = 1;
      continue;
    }
    std::printf("%02X: %zu fields, %s\n", code, result.fields.size(), result.answer_line.c_str());
  }
  return status;
}
