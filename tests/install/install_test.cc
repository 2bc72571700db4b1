// The build as a user gets it: installed into a prefix and removed again, and packed as a Debian
// package. Everything is written below a TempDir; only CMake's own install_manifest.txt lands in
// the build directory (cmake --install and cpack both write it there, so these tests run one at a
// time).
#include <elf.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"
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

// The names of an ELF file's sections; empty when it is no 64-bit ELF file.
std::vector<std::string> SectionNames(const fs::path& path) {
  const std::string bytes = ReadWhole(path);
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header || bytes.compare(0, SELFMAG, ELFMAG) != 0) return {};
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) return {};
  const auto section = [&](std::size_t i) {
    Elf64_Shdr s{};
    const std::size_t at = header.e_shoff + i * sizeof s;
    if (at + sizeof s <= bytes.size()) std::memcpy(&s, bytes.data() + at, sizeof s);
    return s;
  };
  const Elf64_Shdr names = section(header.e_shstrndx);
  std::vector<std::string> result;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const std::size_t at = names.sh_offset + section(i).sh_name;
    if (at < bytes.size()) result.emplace_back(bytes.c_str() + at);
  }
  return result;
}

bool HasSymbols(const fs::path& path) {
  const std::vector<std::string> names = SectionNames(path);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n == ".symtab" || n.starts_with(".debug"); });
}

// Installed binaries are stripped unless the build type was chosen for its debug symbols.
bool InstallKeepsSymbols() {
  const std::string type = CacheEntry("CMAKE_BUILD_TYPE", "");
  return type == "Debug" || type == "RelWithDebInfo";
}

std::vector<std::string> InstalledBinaries() {
  std::vector<std::string> names = {"mirto"};
  if (SimIsPartOfTheBuild()) names.push_back("mirto-sim");
  return names;
}

// Every regular file and link below `root`, relative to it.
std::vector<std::string> FilesBelow(const fs::path& root) {
  std::vector<std::string> files;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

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

  const fs::path doc = prefix / "share" / "doc" / "mirto";
  for (const char* file : {"README.md", "LICENSE", "copyright"}) {
    EXPECT_TRUE(fs::is_regular_file(doc / file)) << file;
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

TEST(InstallTest, BinariesAreStrippedUnlessTheBuildTypeAskedForSymbols) {
  TempDir temp;
  const fs::path prefix = temp / "prefix";
  const ProcessRun install = RunProgram(
      {CacheEntry("CMAKE_COMMAND", "cmake"), "--install", kBuildDir.string(), "--prefix", prefix.string()}, temp.path(),
      temp.path());
  ASSERT_TRUE(install.ExitedWith(0)) << install.out << install.err;
  for (const std::string& name : InstalledBinaries()) {
    ASSERT_FALSE(SectionNames(kBuildDir / name).empty()) << name << " in the build is no ELF file";
    EXPECT_TRUE(HasSymbols(kBuildDir / name)) << name << ": the build tree keeps its symbols";
    EXPECT_FALSE(SectionNames(prefix / "bin" / name).empty()) << name;
    EXPECT_EQ(HasSymbols(prefix / "bin" / name), InstallKeepsSymbols())
        << name << ", build type '" << CacheEntry("CMAKE_BUILD_TYPE", "") << "'";
  }
  // Every program and shared library of the install, those of the subfolders too (mirtoctl,
  // mirtod, libmirto.so, the Python module), whose rules come after the top level's.
  int elf_files = 0;
  for (const std::string& file : FilesBelow(prefix)) {
    if (fs::is_symlink(prefix / file) || SectionNames(prefix / file).empty()) continue;
    ++elf_files;
    EXPECT_EQ(HasSymbols(prefix / file), InstallKeepsSymbols()) << file;
  }
  EXPECT_GE(elf_files, static_cast<int>(InstalledBinaries().size()));
}

// The service's unit names the mirtod and the configuration of the install it comes with, and a
// second install keeps a configuration the shop has changed.
TEST(InstallTest, TheUnitRunsTheMirtodOfItsOwnPrefix) {
  if (!fs::exists(kBuildDir / "mirtod")) GTEST_SKIP() << "mirtod is not part of this build";
  TempDir temp;
  const fs::path prefix = temp / "prefix";
  const std::vector<std::string> install_command = {CacheEntry("CMAKE_COMMAND", "cmake"), "--install",
                                                    kBuildDir.string(), "--prefix", prefix.string()};
  const ProcessRun install = RunProgram(install_command, temp.path(), temp.path());
  ASSERT_TRUE(install.ExitedWith(0)) << install.out << install.err;
  const std::string unit = ReadWhole(prefix / "lib" / "systemd" / "system" / "mirtod.service");
  const fs::path config = prefix / "etc" / "mirto" / "mirtod.toml";
  EXPECT_NE(unit.find("\nExecStart=" + (prefix / "bin" / "mirtod").string() + " -c " + config.string() + "\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nUser=mirto\n"), std::string::npos) << unit;
  EXPECT_EQ(access((prefix / "bin" / "mirtod").c_str(), X_OK), 0);
  EXPECT_NE(ReadWhole(prefix / "lib" / "sysusers.d" / "mirtod.conf").find("m mirto dialout"), std::string::npos);
  // As shipped it names no register: every [[device]] is a comment.
  const std::string shipped = ReadWhole(config);
  EXPECT_NE(shipped.find("# [[device]]"), std::string::npos) << shipped;
  EXPECT_EQ(shipped.find("\n[[device]]"), std::string::npos) << shipped;

  std::ofstream(config, std::ios::app) << "# the shop's own\n";
  const ProcessRun again = RunProgram(install_command, temp.path(), temp.path());
  ASSERT_TRUE(again.ExitedWith(0)) << again.out << again.err;
  EXPECT_NE(ReadWhole(config).find("# the shop's own"), std::string::npos) << "a second install keeps it";
}

TEST(InstallTest, UninstallRemovesWhatWasInstalled) {
  if (!OnPath("make")) GTEST_SKIP() << "make is not installed";
  TempDir temp;
  const fs::path prefix = temp / "prefix";
  // Something of the user's own in a folder that the install shares: it stays.
  fs::create_directories(prefix / "bin");
  std::ofstream(prefix / "bin" / "mine") << "mine";

  const ProcessRun install = RunProgram(
      {CacheEntry("CMAKE_COMMAND", "cmake"), "--install", kBuildDir.string(), "--prefix", prefix.string()}, temp.path(),
      temp.path());
  ASSERT_TRUE(install.ExitedWith(0)) << install.out << install.err;
  std::vector<std::string> installed = FilesBelow(prefix);
  ASSERT_GT(installed.size(), 1u);

  // The manifest lists exactly what came in.
  std::vector<std::string> listed;
  std::istringstream manifest(ReadWhole(kBuildDir / "install_manifest.txt"));
  for (std::string line; std::getline(manifest, line);) listed.push_back(fs::relative(line, prefix).string());
  listed.push_back("bin/mine");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, installed);

  const ProcessRun uninstall =
      RunProgram({"make", "-C", kSourceDir.string(), "uninstall", "BUILD=" + kBuildDir.string()}, temp.path(),
                 temp.path(), {{"MAKEFLAGS", ""}, {"MFLAGS", ""}});
  ASSERT_TRUE(uninstall.ExitedWith(0)) << uninstall.out << uninstall.err;
  EXPECT_EQ(FilesBelow(prefix), std::vector<std::string>{"bin/mine"});
  EXPECT_FALSE(fs::exists(prefix / "share" / "doc" / "mirto")) << "its own folder goes too";
  EXPECT_TRUE(fs::is_directory(prefix / "bin")) << "a shared folder stays";

  // A second uninstall finds nothing left to remove and still succeeds.
  const ProcessRun again =
      RunProgram({"make", "-C", kSourceDir.string(), "uninstall", "BUILD=" + kBuildDir.string()}, temp.path(),
                 temp.path(), {{"MAKEFLAGS", ""}, {"MFLAGS", ""}});
  EXPECT_TRUE(again.ExitedWith(0)) << again.out << again.err;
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
  const ProcessRun pack = PackBuild(kBuildDir, out, temp.path());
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

  // The licence where Debian looks for it, in its machine-readable form.
  ASSERT_TRUE(holds("./usr/share/doc/mirto/copyright")) << contents.out;
  const fs::path unpacked = temp / "unpacked";
  const ProcessRun extract = RunProgram({"dpkg-deb", "-x", deb, unpacked.string()}, temp.path(), temp.path());
  ASSERT_TRUE(extract.ExitedWith(0)) << extract.err;
  const std::string copyright = ReadWhole(unpacked / "usr" / "share" / "doc" / "mirto" / "copyright");
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
      << copyright;
  // The copyright line is LICENSE's, with its year: Debian's checker wants a year in it.
  const std::string license = ReadWhole(kSourceDir / "LICENSE");
  std::smatch notice;
  ASSERT_TRUE(std::regex_search(license, notice, std::regex(R"(\nCopyright \(c\) ((\d{4}) [^\n]+)\n)"))) << license;
  EXPECT_NE(copyright.find("\nFiles: *\nCopyright: " + notice[1].str() + "\nLicense: MIT\n"), std::string::npos)
      << copyright;
  for (const char* line : {"\nUpstream-Name: mirto\n",
                           "\n\nLicense: MIT\n Permission is hereby granted, free of charge,",
                           "\n .\n THE SOFTWARE IS PROVIDED \"AS IS\""}) {
    EXPECT_NE(copyright.find(line), std::string::npos) << line << "\n" << copyright;
  }
  // Every line of a paragraph's text is indented; the paragraphs are apart by one empty line.
  std::istringstream copyright_lines(copyright);
  int empty_lines = 0;
  for (std::string line; std::getline(copyright_lines, line);) {
    if (line.empty()) ++empty_lines;
    EXPECT_NE(line, " ") << "an empty line inside a text is written \" .\"";
  }
  EXPECT_EQ(empty_lines, 2) << copyright;
  // The packaged binaries are stripped.
  for (const std::string& name : InstalledBinaries()) {
    EXPECT_FALSE(HasSymbols(unpacked / "usr" / "bin" / name)) << name;
  }
}

// Every package the way Debian wants it: its own copyright file and changelog; the service's
// package runs the installed mirtod with the shipped configuration, kept as a conffile, under a
// user of its own; the runtime library leaves ldconfig to dpkg's trigger.
TEST(PackageTest, EveryPackageHasItsDocumentsAndTheServiceOneStartsAsInstalled) {
  for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "file"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed (dpkg-dev, file)";
  }
  TempDir temp;
  const fs::path out = temp / "package";
  const ProcessRun pack = PackBuild(kBuildDir, out, temp.path());
  ASSERT_TRUE(pack.ExitedWith(0)) << pack.out << pack.err;
  std::map<std::string, fs::path> unpacked;  // package name -> its files and control files (DEBIAN/)
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() != ".deb") continue;
    const std::string name = entry.path().filename().string().substr(0, entry.path().filename().string().find('_'));
    const fs::path root = temp / "unpacked" / name;
    fs::create_directories(root.parent_path());
    const ProcessRun raw = RunProgram({"dpkg-deb", "-R", entry.path().string(), root.string()}, temp.path(), temp.path());
    ASSERT_TRUE(raw.ExitedWith(0)) << raw.out << raw.err;
    unpacked[name] = root;
  }
  ASSERT_TRUE(unpacked.contains("mirto") && unpacked.contains("libmirto1") && unpacked.contains("libmirto-dev"))
      << pack.out;
  for (const auto& [name, root] : unpacked) {
    const fs::path doc = root / "usr" / "share" / "doc" / name;
    EXPECT_TRUE(fs::is_regular_file(doc / "copyright")) << name;
    EXPECT_TRUE(fs::is_regular_file(doc / "changelog.gz")) << name;
  }

  const fs::path& lib = unpacked["libmirto1"];
  EXPECT_EQ(ReadWhole(lib / "DEBIAN" / "triggers"), "activate-noawait ldconfig\n");
  EXPECT_FALSE(fs::exists(lib / "DEBIAN" / "postinst")) << "ldconfig runs from the trigger";
  EXPECT_FALSE(fs::exists(lib / "DEBIAN" / "postrm"));

  if (!fs::exists(kBuildDir / "mirtod")) GTEST_SKIP() << "mirtod is not part of this build";
  ASSERT_TRUE(unpacked.contains("mirtod")) << pack.out;
  const fs::path& service = unpacked["mirtod"];
  EXPECT_TRUE(fs::is_regular_file(service / "usr" / "bin" / "mirtod"));
  EXPECT_FALSE(fs::exists(unpacked["mirto"] / "usr" / "bin" / "mirtod")) << "the command installs without a daemon";
  const std::string unit = ReadWhole(service / "usr" / "lib" / "systemd" / "system" / "mirtod.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/mirtod -c /etc/mirto/mirtod.toml\n"), std::string::npos) << unit;
  EXPECT_TRUE(fs::is_regular_file(service / "etc" / "mirto" / "mirtod.toml"));
  EXPECT_EQ(ReadWhole(service / "DEBIAN" / "conffiles"), "/etc/mirto/mirtod.toml\n");
  EXPECT_TRUE(fs::is_regular_file(service / "usr" / "lib" / "sysusers.d" / "mirtod.conf"));
  EXPECT_NE(ReadWhole(service / "DEBIAN" / "postinst").find("systemd-sysusers mirtod.conf"), std::string::npos);
  EXPECT_NE(ReadWhole(service / "DEBIAN" / "postinst").find("deb-systemd-helper enable 'mirtod.service'"),
            std::string::npos);
  EXPECT_NE(ReadWhole(service / "DEBIAN" / "prerm").find("deb-systemd-invoke stop 'mirtod.service'"),
            std::string::npos);
  EXPECT_NE(ReadWhole(service / "DEBIAN" / "postrm").find("daemon-reload"), std::string::npos);
}

}  // namespace
}  // namespace mirto::testing
