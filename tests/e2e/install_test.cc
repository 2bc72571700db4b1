// The build as a user gets it: installed into a prefix, and packed as a Debian package.
// Everything is written below a TempDir; only CMake's own install_manifest.txt lands in the build
// directory (cmake --install and cpack both write it there).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_run.h"
#include "support/temp_dir.h"

extern char** environ;

namespace mirto::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kBuildDir = fs::path(MIRTO_BINARY).parent_path();
const fs::path kSourceDir = MIRTO_SOURCE_DIR;

// The cmake and cpack that configured this build, so the test does not depend on PATH order.
std::string CacheEntry(const std::string& key, const std::string& fallback) {
  return testing::CacheEntry(kBuildDir, key, fallback);
}

// The virtual register is built only when its sources are in the tree.
bool SimIsPartOfTheBuild() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(kSourceDir / "tools" / "mirto_sim", ignored)) {
    if (entry.path().extension() == ".cc") return true;
  }
  return false;
}

std::vector<std::string> ExpectedManPages() {
  std::vector<std::string> pages = {"mirto.1"};
  if (SimIsPartOfTheBuild()) pages.push_back("mirto-sim.1");
  return pages;
}

const std::map<std::string, std::string> kNoPorts = {
    {"MIRTO_COM1", ""}, {"MIRTO_COM2", ""}, {"MIRTO_COM3", ""}, {"MIRTO_COM4", ""}};

TEST(InstallTest, InstalledBinaryShowsTheBannerAndManPagesAreInPlace) {
  TempDir temp;
  const fs::path prefix = temp / "prefix";
  const ProcessRun install = RunProgram({CacheEntry("CMAKE_COMMAND", "cmake"), "--install", kBuildDir.string(), "--prefix",
                                  prefix.string()},
                                 temp.path(), temp.path());
  ASSERT_TRUE(install.ExitedWith(0)) << install.out << install.err;

  const fs::path mirto = prefix / "bin" / "mirto";
  ASSERT_TRUE(fs::is_regular_file(mirto));
  EXPECT_EQ(access(mirto.c_str(), X_OK), 0);
  if (SimIsPartOfTheBuild()) {
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / "mirto-sim"));
  }
  for (const auto& page : ExpectedManPages()) {
    const fs::path man1 = prefix / "share" / "man" / "man1";
    EXPECT_TRUE(fs::is_regular_file(man1 / (page + ".gz")) || fs::is_regular_file(man1 / page)) << page;
  }

  const fs::path work = temp / "work";
  fs::create_directory(work);
  const ProcessRun banner = RunProgram({mirto.string()}, work, temp.path(), kNoPorts);
  EXPECT_TRUE(banner.ExitedWith(0)) << "wait status " << banner.status << "\n" << banner.err;
  EXPECT_EQ(std::count(banner.out.begin(), banner.out.end(), '\n'), 6) << banner.out;
  EXPECT_NE(banner.out.find("2.4"), std::string::npos) << banner.out;
  // The banner mode reads no settings and writes nothing.
  EXPECT_TRUE(fs::is_empty(work));
}

TEST(InstallTest, ManPagesFormatWithoutWarnings) {
  if (!OnPath("groff")) GTEST_SKIP() << "groff is not installed";
  TempDir temp;
  for (const auto& page : ExpectedManPages()) {
    const ProcessRun run = RunProgram({"groff", "-man", "-Tutf8", "-ww", "-z", (kSourceDir / "man" / page).string()},
                               temp.path(), temp.path());
    EXPECT_TRUE(run.ExitedWith(0)) << page;
    EXPECT_EQ(run.err, "") << page;
  }
}

TEST(PackageTest, DebianPackageHoldsBinariesAndManPagesAndDependsOnLibc) {
  for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "file"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (dpkg-dev, file)";
  }
  TempDir temp;
  const fs::path out = temp / "package";
  const ProcessRun pack = RunProgram({CacheEntry("CMAKE_CPACK_COMMAND", "cpack"), "-G", "DEB", "--config",
                               (kBuildDir / "CPackConfig.cmake").string(), "-B", out.string()},
                              temp.path(), temp.path());
  ASSERT_TRUE(pack.ExitedWith(0)) << pack.out << pack.err;

  std::vector<fs::path> debs;
  for (const auto& entry : fs::directory_iterator(out)) {
    // The program's package; the library's own (libmirto1, libmirto-dev) lie beside it.
    if (entry.path().extension() == ".deb" && entry.path().filename().string().starts_with("mirto_")) {
      debs.push_back(entry.path());
    }
  }
  ASSERT_EQ(debs.size(), 1u) << pack.out;
  const std::string deb = debs.front().string();

  const ProcessRun contents = RunProgram({"dpkg-deb", "-c", deb}, temp.path(), temp.path());
  ASSERT_TRUE(contents.ExitedWith(0)) << contents.err;
  std::vector<std::string> paths;  // the last column of each line, e.g. "./usr/bin/mirto"
  std::istringstream lines(contents.out);
  for (std::string line; std::getline(lines, line);) paths.push_back(line.substr(line.rfind(' ') + 1));
  const auto holds = [&](const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  };
  EXPECT_TRUE(holds("./usr/bin/mirto")) << contents.out;
  if (SimIsPartOfTheBuild()) {
    EXPECT_TRUE(holds("./usr/bin/mirto-sim")) << contents.out;
  }
  for (const auto& page : ExpectedManPages()) {
    EXPECT_TRUE(holds("./usr/share/man/man1/" + page + ".gz") || holds("./usr/share/man/man1/" + page))
        << page << "\n" << contents.out;
  }
  EXPECT_FALSE(std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return p.starts_with("./usr/local"); }))
      << contents.out;

  const auto field = [&](const std::string& name) {
    const ProcessRun run = RunProgram({"dpkg-deb", "-f", deb, name}, temp.path(), temp.path());
    EXPECT_TRUE(run.ExitedWith(0)) << run.err;
    return run.out;
  };
  EXPECT_EQ(field("Package"), "mirto\n");
  EXPECT_EQ(field("Version"), "2.4\n");
  // Found by dpkg-shlibdeps from the binaries, with a version bound, not written by hand.
  EXPECT_NE(field("Depends").find("libc6 (>="), std::string::npos);
}

}  // namespace
}  // namespace mirto::testing
