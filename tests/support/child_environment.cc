#include "support/child_environment.h"

#include <cstring>

extern char** environ;

namespace mirto::testing {

std::vector<std::string> ChildEnvironment(const std::array<std::string, 4>& ports,
                                          const std::filesystem::path& lock_dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "MIRTO_", 6) != 0) env.emplace_back(*e);
  }
  for (std::size_t n = 0; n < ports.size(); ++n) env.push_back("MIRTO_COM" + std::to_string(n + 1) + "=" + ports[n]);
  env.push_back("MIRTO_LOCK_DIR=" + lock_dir.string());
  return env;
}

std::vector<char*> ExecList(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace mirto::testing
