// The library as a user gets it: the shared library's interface is the C header's functions and
// nothing else; an installed prefix serves pkg-config and find_package(mirto), and the examples
// built against it talk to the virtual register; the Debian packages hold what they should.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/program_run.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace mirto::testing {
namespace {

namespace fs = std::filesystem;

// Exercises the built library from outside, by running real tools on the shared library, on a
// freshly installed prefix and on packed Debian packages. The build tree must already be complete,
// because the tests install and pack from it. The fixture prepares the prefix and starts a
// simulated device; its tests then compile programs against that prefix, run the examples on the
// device and compare the start of each printed line. Text from the tools passes through line
// splitting, regular expressions or substring searches. Tests skip when a tool they look up
// beforehand is absent.
const fs::path kBuildDir = fs::path(MIRTO_BINARY).parent_path();
const fs::path kSourceDir = MIRTO_SOURCE_DIR;

// A final newline adds no empty entry, so "a\nb\n" gives two lines; ExpectAnswers relies on this
// when it counts them. Blank lines in the middle are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The functions mirto.h declares: "int mirto_open(" and the like.
std::set<std::string> DeclaredFunctions() {
  std::set<std::string> names;
  const std::string header = ReadWhole(MIRTO_C_HEADER);
  // Works on one line at a time, so return type and name must share it. The lowercase first letter
  // passes over indented lines, comments and preprocessor lines. In "int mirto_open(" the space
  // before the name satisfies [ *] and the group takes mirto_open.
  const std::regex declaration(R"(^[a-z].*[ *](mirto_[a-z_]+)\()");
  for (const std::string& line : Lines(header)) {
    std::smatch match;
    if (std::regex_search(line, match, declaration)) names.insert(match[1]);
  }
  return names;
}

const std::map<std::string, std::string> kNoPorts = {
    {"MIRTO_COM1", ""}, {"MIRTO_COM2", ""}, {"MIRTO_COM3", ""}, {"MIRTO_COM4", ""}};

TEST(LibraryTest, TheSharedLibraryExportsExactlyTheHeadersFunctions) {
  if (!OnPath("nm") || !OnPath("objdump")) GTEST_SKIP() << "binutils is not installed";
  TempDir temp;
  // --defined-only drops the symbols the library merely imports. Those lines have no address, so
  // the three-field parsing below would take the wrong column for the name.
  const ProcessRun nm = RunProgram({"nm", "-D", "--defined-only", MIRTO_SHARED_LIBRARY}, temp.path(), temp.path());
  ASSERT_TRUE(nm.ExitedWith(0)) << nm.err;
  std::set<std::string> exported;
  for (const std::string& line : Lines(nm.out)) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (type == "A") continue;  // the version node MIRTO_1 itself
    // Strips the version suffix: "mirto_open@@MIRTO_1" is cut at position 10. Without an '@', find
    // returns npos and the whole name is kept.
    exported.insert(name.substr(0, name.find('@')));
  }
  const std::set<std::string> declared = DeclaredFunctions();
  // A floor on the parsed names, since two empty sets would also compare equal below.
  EXPECT_GE(declared.size(), 7u);
  EXPECT_EQ(exported, declared);

  const ProcessRun headers = RunProgram({"objdump", "-p", MIRTO_SHARED_LIBRARY}, temp.path(), temp.path());
  // The soname is what a linked program records and the loader later looks for. The newline in the
  // pattern rejects a longer one such as libmirto.so.1.2.
  EXPECT_TRUE(std::regex_search(headers.out, std::regex(R"(SONAME\s+libmirto\.so\.1\n)"))) << headers.out;
}

class InstalledLibraryTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, so the tests may use sim_
  // without checking that it holds a value.
  void SetUp() override {
    for (const char* tool : {"pkg-config", "cc"}) {
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // --install copies what is already built and compiles nothing; --prefix overrides the
    // configured destination, so the files land in the temporary directory.
    const ProcessRun install = RunProgram({CacheEntry(kBuildDir, "CMAKE_COMMAND", "cmake"), "--install",
                                           kBuildDir.string(), "--prefix", prefix_.string()},
                                          temp_.path(), temp_.path());
    ASSERT_TRUE(install.ExitedWith(0)) << install.out << install.err;
    sim_.emplace(std::vector<std::string>{"--speed", "2"});
    ASSERT_TRUE(sim_->started());
    env_ = kNoPorts;
    env_["MIRTO_LOCK_DIR"] = temp_.path().string();
  }

  // The libdir under the prefix (lib, or lib/<multiarch> when the build chose that).
  [[nodiscard]] fs::path LibDir() const {
    for (const auto& entry : fs::recursive_directory_iterator(prefix_)) {
      if (entry.path().filename() == "libmirto.so.1") return entry.path().parent_path();
    }
    // Reached when the library was not found; the callers' own checks on this directory then fail.
    return prefix_ / "lib";
  }

  // The two answers the examples print, one line each.
  void ExpectAnswers(const ProcessRun& run, const std::string& fc, const std::string& status) const {
    // An ASSERT in this helper leaves only the helper, not the calling test. The size check must
    // precede the two index accesses.
    ASSERT_TRUE(run.ExitedWith(0)) << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    // Compares only the start of the line, in bytes: "11: 11,00,30," covers the first 13 and
    // whatever follows is free. A shorter line makes substr return less, which is a mismatch and
    // not an exception.
    EXPECT_EQ(lines[0].substr(0, fc.size()), fc) << run.out;
    EXPECT_EQ(lines[1].substr(0, status.size()), status) << run.out;
  }

  // Must stay ahead of prefix_, which is initialised from it. Members are destroyed in reverse, so
  // sim_ goes before the directory does.
  TempDir temp_;
  const fs::path prefix_ = temp_ / "prefix";
  std::optional<SimProcess> sim_;
  std::map<std::string, std::string> env_;
};

TEST_F(InstalledLibraryTest, TheCExampleBuildsWithPkgConfigOnlyAndTalksToTheRegister) {
  const fs::path lib_dir = LibDir();
  EXPECT_TRUE(fs::exists(prefix_ / "include" / "mirto" / "mirto.h"));
  EXPECT_TRUE(fs::exists(prefix_ / "include" / "mirto" / "mirto.hpp"));
  EXPECT_TRUE(fs::exists(lib_dir / "libmirto.a"));
  EXPECT_TRUE(fs::is_symlink(lib_dir / "libmirto.so"));
  std::map<std::string, std::string> build_env = {{"PKG_CONFIG_PATH", (lib_dir / "pkgconfig").string()}};
  const fs::path program = temp_ / "device_type";
  // The arguments after the script become $0 (source) and $1 (output). They are quoted to survive
  // spaces, while the pkg-config output is left unquoted so that it splits into separate flags.
  const ProcessRun build = RunProgram(
      {"sh", "-c",
       "cc -Wall -Wextra -Werror -std=c99 " MIRTO_CONSUMER_FLAGS " \"$0\" $(pkg-config --cflags --libs mirto) -o \"$1\"",
       (kSourceDir / "examples" / "device_type.c").string(), program.string()},
      temp_.path(), temp_.path(), build_env);
  ASSERT_TRUE(build.ExitedWith(0)) << build.out << build.err;

  // The README's example builds the same way.
  const std::string readme = ReadWhole(kSourceDir / "README.md");
  const std::size_t section = readme.find("## Using the library");
  ASSERT_NE(section, std::string::npos);
  // Searching from the section heading avoids picking up a C block that stands earlier in the
  // README.
  const std::size_t start = readme.find("```c\n", section);
  ASSERT_NE(start, std::string::npos);
  // The opening fence with its newline is 5 characters. With start 100 and end 180 the code begins
  // at 105 and is 75 characters long.
  const std::size_t end = readme.find("```", start + 5);
  {
    // The temporary stream is closed at the end of the statement, so the compiler reads a complete
    // file.
    std::ofstream(temp_ / "readme.c") << readme.substr(start + 5, end - start - 5);
  }
  const ProcessRun readme_build = RunProgram(
      {"sh", "-c", "cc -Wall -Wextra -Werror " MIRTO_CONSUMER_FLAGS " \"$0\" $(pkg-config --cflags --libs mirto) -o \"$1\"",
       (temp_ / "readme.c").string(), (temp_ / "readme").string()},
      temp_.path(), temp_.path(), build_env);
  EXPECT_TRUE(readme_build.ExitedWith(0)) << readme_build.out << readme_build.err;

  std::map<std::string, std::string> run_env = env_;
  // The prefix is not on the loader's default path, and pkg-config's flags do not have to record
  // it in the program.
  run_env["LD_LIBRARY_PATH"] = lib_dir.string();
  const ProcessRun run = RunProgram({program.string(), sim_->device(), "2"}, temp_.path(), temp_.path(), run_env);
  ExpectAnswers(run, "FC: FC,00,1,0,1,0,7,0,Виртуальный регистратор", "11: 11,00,30,");

  // The handle checks its arguments before any line is opened.
  const ProcessRun bad = RunProgram({program.string(), sim_->device(), "7"}, temp_.path(), temp_.path(), run_env);
  EXPECT_TRUE(bad.ExitedWith(3));
  EXPECT_NE(bad.err.find("speed code"), std::string::npos) << bad.err;
}

// The port-and-clock seam is installed with the API: each of its headers builds on its own from the
// installed prefix, with nothing of the source tree.
TEST_F(InstalledLibraryTest, ThePortAndClockHeadersStandAloneInThePrefix) {
  for (const char* header : {"mirto/port.hpp", "mirto/clock.hpp"}) {
    // Standard input has no file extension, hence -x c++. The pipeline's exit status is the
    // compiler's, and -fsyntax-only leaves nothing to link.
    const ProcessRun build = RunProgram(
        {"sh", "-c", "printf '#include <%s>\\n' \"$0\" | c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I \"$1\" -x c++ -",
         header, (prefix_ / "include").string()},
        temp_.path(), temp_.path(), env_);
    EXPECT_TRUE(build.ExitedWith(0)) << header << "\n" << build.out << build.err;
  }
}

TEST_F(InstalledLibraryTest, TheCMakeConsumerFindsThePackageForCAndCxx) {
  const fs::path build_dir = temp_ / "examples-build";
  const std::string cmake = CacheEntry(kBuildDir, "CMAKE_COMMAND", "cmake");
  const ProcessRun configure =
      RunProgram({cmake, "-S", (kSourceDir / "examples").string(), "-B", build_dir.string(),
                  "-DCMAKE_PREFIX_PATH=" + prefix_.string(), "-DCMAKE_BUILD_TYPE=Release",
                  std::string("-DCMAKE_C_FLAGS=") + MIRTO_CONSUMER_FLAGS, std::string("-DCMAKE_CXX_FLAGS=") + MIRTO_CONSUMER_FLAGS},
                 temp_.path(), temp_.path());
  ASSERT_TRUE(configure.ExitedWith(0)) << configure.out << configure.err;
  const ProcessRun build = RunProgram({cmake, "--build", build_dir.string()}, temp_.path(), temp_.path());
  ASSERT_TRUE(build.ExitedWith(0)) << build.out << build.err;

  // No LD_LIBRARY_PATH is set for these runs: by default CMake gives programs in a build tree an
  // rpath to the shared libraries they link.
  ExpectAnswers(RunProgram({(build_dir / "device_type_c").string(), sim_->device(), "2"}, temp_.path(),
                           temp_.path(), env_),
                "FC: FC,00,1,0,1,0,7,0,Виртуальный регистратор", "11: 11,00,30,");
  // The C++ example prints a field count first, which leaves out the two leading values: after
  // FC,00 come 1,0,1,0,7,0 and the name, so 7.
  ExpectAnswers(RunProgram({(build_dir / "device_type_cpp").string(), sim_->device(), "2"}, temp_.path(),
                           temp_.path(), env_),
                "FC: 7 fields, FC,00,1,0,1,0,7,0,Виртуальный регистратор", "11: 30 fields, 11,00,30,");
}

TEST(LibraryPackageTest, TheRuntimeAndTheDevelopmentPackagesHoldTheLibrary) {
  for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "file"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (dpkg-dev, file)";
  }
  TempDir temp;
  const fs::path out = temp / "package";
  const ProcessRun pack = PackBuild(kBuildDir, out, temp.path());
  ASSERT_TRUE(pack.ExitedWith(0)) << pack.out << pack.err;
  // The underscore ends the package name in a .deb file name, so "mirto" cannot match a package
  // whose name merely begins that way. No match gives an empty string.
  auto deb_of = [&](const std::string& package) {
    for (const auto& entry : fs::directory_iterator(out)) {
      if (entry.path().filename().string().starts_with(package + "_")) return entry.path().string();
    }
    return std::string();
  };
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; the output comes
  // back even after a failure.
  auto run = [&](const std::vector<std::string>& argv) {
    const ProcessRun r = RunProgram(argv, temp.path(), temp.path());
    EXPECT_TRUE(r.ExitedWith(0)) << r.err;
    return r.out;
  };
  const std::string runtime = deb_of("libmirto1");
  const std::string dev = deb_of("libmirto-dev");
  ASSERT_FALSE(runtime.empty()) << pack.out;
  ASSERT_FALSE(dev.empty()) << pack.out;

  const std::string runtime_files = run({"dpkg-deb", "-c", runtime});
  // The listing shows links as "name -> target", so the arrow requires a symlink. The optional
  // group admits a multiarch directory.
  EXPECT_TRUE(std::regex_search(runtime_files, std::regex(R"(\./usr/lib/(\S+/)?libmirto\.so\.1 -> )"))) << runtime_files;
  EXPECT_EQ(runtime_files.find("include/"), std::string::npos) << runtime_files;
  EXPECT_EQ(runtime_files.find("libmirto.a"), std::string::npos) << runtime_files;
  EXPECT_NE(run({"dpkg-deb", "-f", runtime, "Depends"}).find("libc6 (>="), std::string::npos);
  EXPECT_EQ(run({"dpkg-deb", "-f", runtime, "Section"}), "libs\n");

  const std::string dev_files = run({"dpkg-deb", "-c", dev});
  // Entries under the library directory are given as fragments because its path varies; the
  // headers have a fixed place.
  for (const char* path : {"./usr/include/mirto/mirto.h", "./usr/include/mirto/mirto.hpp",
                           "./usr/include/mirto/port.hpp", "./usr/include/mirto/clock.hpp", "libmirto.a",
                           "pkgconfig/mirto.pc", "cmake/mirto/mirtoConfig.cmake", "libmirto.so -> "}) {
    EXPECT_NE(dev_files.find(path), std::string::npos) << path << "\n" << dev_files;
  }
  // An exact version, not a minimum: the development link libmirto.so leads to a library file that
  // the runtime package carries. This text must follow the package version.
  EXPECT_EQ(run({"dpkg-deb", "-f", dev, "Depends"}), "libmirto1 (= 2.4)\n");
  // The program's package does not carry the library's files.
  const std::string program_files = run({"dpkg-deb", "-c", deb_of("mirto")});
  EXPECT_EQ(program_files.find("libmirto"), std::string::npos) << program_files;
}

}  // namespace
}  // namespace mirto::testing
