// Measures the real driver against the physical floor of the line, side by side in one run:
// batches through build/mirto against mirto-sim, CPU while a register never answers, start-up
// against /bin/true, peak memory of a long batch against a short one, and the codec alone.
// Prints one Markdown table on standard output, each row as soon as it is measured, with a
// "measuring ..." line on standard error meanwhile; a row that misses its goal says "MISSED" in
// its last column, and the runner then exits 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "platform/speed_table.h"
#include "files/text_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path build;
  bool smoke = false;
  bool files_only = false;  // only the rows of the driver's files (sync, long lines)
  int lines = 200;
  int batch_runs = 3;
};

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

struct RunResult {
  double wall = 0;
  double cpu = 0;
  long max_rss_kb = 0;
  int status = 0;
};

using Env = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> MergedEnv(const Env& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [k, v] : overrides) {
      if (entry.rfind(k + "=", 0) == 0) replaced = true;
    }
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs a program to its end with its output discarded; wall, CPU and peak memory of the child.
RunResult Run(std::vector<std::string> argv, const fs::path& cwd, const Env& env) {
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(envs);
  RunResult result;
  double start = Now();
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.wall = Now() - start;
  result.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  result.max_rss_kb = usage.ru_maxrss;
  result.status = status;
  return result;
}

// The virtual register as a child process; its first output line is the device path.
class Sim {
 public:
  Sim(const fs::path& binary, const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    std::vector<std::string> argv = {binary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv = CStrings(argv);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], 1);
      close(pipe_fds[0]);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 2);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    char c = 0;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') path_ += c;
    read_fd_ = pipe_fds[0];
  }
  ~Sim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (read_fd_ >= 0) close(read_fd_);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string path_;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Repeat(const std::string& line, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line + "\r\n";
  return out;
}

// Bit rate of a speed code, from the driver's own speed table.
int BitRate(int speed_code) {
  return static_cast<int>(mirto::platform::SpeedRowOf(static_cast<std::uint8_t>(speed_code))->bits_per_second);
}

// A fresh working directory for one measurement, inside the runner's own.
fs::path WorkDir(const fs::path& root, const std::string& name, int speed_code, bool log_on) {
  fs::path dir = root / name;
  fs::create_directories(dir);
  WriteFile(dir / "mirtof.cfg", "DSPEED=" + std::to_string(speed_code) + "\r\nLOG_ON=" + (log_on ? "1" : "0") +
                                    "\r\nPATH_D=" + (dir / "mirto.cfg").string() + "\r\n");
  return dir;
}

Env PortEnv(const std::string& com1, const fs::path& lock_dir) {
  return {{"MIRTO_COM1", com1}, {"MIRTO_COM2", ""}, {"MIRTO_COM3", ""}, {"MIRTO_COM4", ""},
          {"MIRTO_LOCK_DIR", lock_dir.string()}};
}

// The answer's count, as the driver logged it ("Приняли длину N").
std::optional<int> LoggedAnswerCount(const fs::path& log) {
  const std::string label = "\x8F\xE0\xA8\xAD\xEF\xAB\xA8 \xA4\xAB\xA8\xAD\xE3 ";
  std::string text = ReadFile(log);
  auto at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(text.c_str() + at + label.size());
}

struct Row {
  std::string name;
  std::string measured;
  std::string reference;
  double ratio = 0;
  std::string goal;
  bool met = true;
};

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

struct Bench {
  Options options;
  fs::path root;
  fs::path mirto;
  fs::path sim;
  std::vector<Row> rows;
  std::size_t printed = 0;  // rows already on standard output

  // Says what is being measured, runs `measure` (which adds its rows), and prints them at once.
  template <typename Measure>
  void Measuring(const std::string& what, Measure measure) {
    std::fprintf(stderr, "measuring %s ...\n", what.c_str());
    std::fflush(stderr);
    measure();
    PrintNewRows();
  }

  // Requests of `code` carry `request_count` bytes; the register's answer count is read from the log.
  // Returns the row's floor, in seconds per exchange.
  double BatchRow(const std::string& code, int request_count, int speed_code, bool paced, int lines) {
    std::vector<std::string> sim_args = {"--speed", std::to_string(speed_code)};
    if (paced) sim_args.push_back("--pace");
    Sim register_sim(sim, sim_args);
    Env env = PortEnv(register_sim.path(), root);

    fs::path probe = WorkDir(root, "probe-" + code + "-" + std::to_string(speed_code) + (paced ? "p" : "u"), speed_code, true);
    WriteFile(probe / "in.dat", "\r\n");
    Run({mirto.string(), "1", code}, probe, env);
    int answer_count = LoggedAnswerCount(probe / "downlev.log").value_or(-1);

    fs::path dir = WorkDir(root, "batch-" + code + "-" + std::to_string(speed_code) + (paced ? "p" : "u"), speed_code, false);
    WriteFile(dir / "in.dat", Repeat("", lines));
    // Best of a few runs: what other processes on the machine add to a run is noise, never the
    // driver's own cost.
    RunResult r;
    for (int run = 0; run < options.batch_runs; ++run) {
      RunResult this_run = Run({mirto.string(), "1", code}, dir, env);
      if (run == 0 || this_run.wall < r.wall) r = this_run;
    }
    std::string out = ReadFile(dir / "out.dat");
    int ok_lines = 0;
    std::size_t begin = 0;
    for (std::size_t end; (end = out.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
      if (out.compare(begin, 2, "0,") == 0) ++ok_lines;
    }

    double per_exchange = r.wall / lines;
    // Paced, every character of the exchange is on the wire in turn. Unpaced, the register's
    // side takes no time, but the driver still cannot listen for the ACK before its own ENQ and
    // request block are through at the line's speed.
    const int characters = paced ? request_count + answer_count + 12 : request_count + 4;
    double wire = characters * 11.0 / BitRate(speed_code);
    double floor = 0.050 + wire;
    Row row;
    row.name = "0x" + code + " x" + std::to_string(lines) + " (best of " + std::to_string(options.batch_runs) + "), " + std::to_string(BitRate(speed_code)) +
               " bit/s, " + (paced ? "paced" : "unpaced") + " (N=" + std::to_string(request_count) +
               ", M=" + std::to_string(answer_count) + ")";
    row.measured = Fixed(per_exchange * 1000, 2) + " ms/exchange";
    row.reference = Fixed(floor * 1000, 2) + " ms floor";
    row.ratio = per_exchange / floor;
    row.goal = "within 2% of the floor";
    row.met = answer_count > 0 && ok_lines == lines && row.ratio <= 1.02;
    if (ok_lines != lines) row.measured += " (" + std::to_string(ok_lines) + " of " + std::to_string(lines) + " ok)";
    rows.push_back(row);
    return floor;
  }

  void SilentRow() {
    Sim register_sim(sim, {"--speed", "0", "--fault", "silent"});
    fs::path dir = WorkDir(root, "silent", 0, false);
    WriteFile(dir / "in.dat", "\r\n");
    RunResult r = Run({mirto.string(), "1", "FC"}, dir, PortEnv(register_sim.path(), root));
    Row row;
    row.name = "register never answers: CPU over wall";
    row.measured = Fixed(r.cpu * 1000, 1) + " ms CPU";
    row.reference = Fixed(r.wall, 2) + " s wall";
    row.ratio = r.cpu / r.wall;
    row.goal = "under 0.5% of wall";
    row.met = row.ratio < 0.005 && r.wall > 3.9;
    rows.push_back(row);
  }

  void StartupRow(int runs) {
    fs::path dir = WorkDir(root, "startup", 0, false);
    WriteFile(dir / "in.dat", "\r\n");
    Env env = PortEnv("", root);
    std::vector<double> mirto_times;
    std::vector<double> true_times;
    for (int i = 0; i < runs; ++i) {
      mirto_times.push_back(Run({mirto.string(), "1", "FC"}, dir, env).wall);
      true_times.push_back(Run({"/bin/true"}, dir, env).wall);
    }
    std::sort(mirto_times.begin(), mirto_times.end());
    std::sort(true_times.begin(), true_times.end());
    double m = mirto_times[mirto_times.size() / 2];
    double t = true_times[true_times.size() / 2];
    rows.push_back({"start-up: mirto 1 FC, one line, port absent (median of " + std::to_string(runs) + ")",
                    Fixed(m * 1000, 3) + " ms", Fixed(t * 1000, 3) + " ms /bin/true", m / t, "under 3x /bin/true",
                    m / t < 3.0});
  }

  void MemoryRow(int long_lines) {
    Env env = PortEnv("", root);
    fs::path short_dir = WorkDir(root, "mem-short", 0, false);
    WriteFile(short_dir / "in.dat", Repeat("1,2,3,abc", 10));
    fs::path long_dir = WorkDir(root, "mem-long", 0, false);
    WriteFile(long_dir / "in.dat", Repeat("1,2,3,abc", long_lines));
    RunResult s = Run({mirto.string(), "1", "11"}, short_dir, env);
    RunResult l = Run({mirto.string(), "1", "11"}, long_dir, env);
    double ratio = static_cast<double>(l.max_rss_kb) / static_cast<double>(s.max_rss_kb);
    rows.push_back({"peak memory: " + std::to_string(long_lines) + "-line batch against 10 lines",
                    std::to_string(l.max_rss_kb) + " KiB", std::to_string(s.max_rss_kb) + " KiB", ratio,
                    "within 5%", ratio <= 1.05});
  }

  // Google Benchmark's CSV: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,...
  void CodecRows(double wire_exchanges_per_second) {
    fs::path codec = options.build / "bench" / "codec_bench";
    if (!fs::exists(codec)) return;
    fs::path csv = root / "codec.csv";
    std::string command = codec.string() + " --benchmark_format=csv --benchmark_min_time=0.2 >" + csv.string() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return;
    std::istringstream in(ReadFile(csv));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("\"BM_", 0) != 0) continue;
      std::vector<std::string> cols;
      std::stringstream ls(line);
      std::string col;
      while (std::getline(ls, col, ',')) cols.push_back(col);
      if (cols.size() < 7) continue;
      double per_second = std::atof(cols[6].c_str());
      std::string name = cols[0].substr(1, cols[0].size() - 2);
      rows.push_back({"codec: " + name, Fixed(per_second / 1e6, 2) + " M/s",
                      Fixed(wire_exchanges_per_second, 1) + " exchanges/s at 115200", per_second / wire_exchanges_per_second,
                      "far above the wire", per_second > 1000 * wire_exchanges_per_second});
    }
  }

  // The result file's fdatasync after a line, through the driver's own writer: a line written and
  // synced against a line written alone, on a disk-backed directory and on tmpfs. One line every
  // 50 ms, as the fastest exchanges give them: a sync's cost depends on that pace (back to back,
  // the file system batches its journal commits and a sync looks cheaper than in a batch run).
  // The median line, so that another process's burst on the disk does not decide the row.
  void SyncRows(int lines) {
    struct Place {
      std::string name;
      fs::path dir;
    };
    std::vector<Place> places;
    // The build tree is on the disk that the project lives on; /tmp may be a tmpfs itself.
    places.push_back({"disk", options.build / "bench-sync"});
    places.push_back({"tmpfs", "/dev/shm"});
    constexpr long kTmpfsMagic = 0x01021994;
    constexpr double kExchangePace = 0.050;
    const std::string line = "0,FC,00,1,1,0,1,Virtual register";
    for (const Place& place : places) {
      struct statfs fs_info{};
      std::error_code ignored;
      fs::create_directories(place.dir, ignored);
      if (statfs(place.dir.c_str(), &fs_info) != 0) continue;
      const bool is_tmpfs = fs_info.f_type == kTmpfsMagic;
      if (is_tmpfs != (place.name == "tmpfs")) continue;  // not what the row claims to measure
      const fs::path file = place.dir / ("mirto-bench-sync-" + std::to_string(getpid()) + ".dat");
      auto median_line = [&](bool sync) {
        fs::remove(file, ignored);
        auto opened = mirto::files::TextWriter::TryOpenExclusive(file.string());
        auto* exclusive = std::get_if<std::optional<mirto::files::TextWriter>>(&opened);
        if (exclusive == nullptr || !*exclusive) return 0.0;
        mirto::files::TextWriter* writer = &**exclusive;
        std::vector<double> took;
        for (int i = 0; i < lines; ++i) {
          const double start = Now();
          if (writer->TryWriteLine(line)) return 0.0;
          if (sync && writer->TrySyncData()) return 0.0;
          took.push_back(Now() - start);
          const timespec pause{0, static_cast<long>(kExchangePace * 1e9)};
          nanosleep(&pause, nullptr);
        }
        (void)writer->TryClose();
        std::sort(took.begin(), took.end());
        return took[took.size() / 2];
      };
      const double synced = median_line(true);
      const double plain = median_line(false);
      fs::remove(file, ignored);
      if (place.name == "disk") fs::remove(place.dir, ignored);
      if (plain <= 0) continue;
      rows.push_back({"out.dat line with fdatasync against without, " + place.name + " (median of " +
                          std::to_string(lines) + ", one line per 50 ms)",
                      Fixed(synced * 1e6, 1) + " us/line", Fixed(plain * 1e6, 1) + " us/line without",
                      synced / plain, "under 5% of the fastest exchange (50 ms pause)", synced < 0.05 * kExchangePace});
    }
  }

  // Reading a long in.dat line: the rest of a cut line is skipped as it is read, so the time grows
  // with the line and the memory does not. 64 MB against 8 MB; the port is absent.
  void LongLineRows() {
    Env env = PortEnv("", root);
    auto run_with = [&](const std::string& name, std::size_t megabytes) {
      fs::path dir = WorkDir(root, name, 0, false);
      WriteFile(dir / "in.dat", std::string(megabytes << 20, 'x') + "\r\n");
      RunResult best;
      for (int run = 0; run < 3; ++run) {
        RunResult r = Run({mirto.string(), "1", "FC"}, dir, env);
        if (run == 0 || r.wall < best.wall) best = r;
      }
      fs::remove(dir / "in.dat");
      return best;
    };
    RunResult small = run_with("line-8mb", 8);
    RunResult large = run_with("line-64mb", 64);
    rows.push_back({"one in.dat line of 64 MB against 8 MB: time (best of 3)", Fixed(large.wall * 1000, 1) + " ms",
                    Fixed(small.wall * 1000, 1) + " ms", large.wall / small.wall, "under 10 (linear: 8)",
                    large.wall / small.wall < 10.0});
    double memory = static_cast<double>(large.max_rss_kb) / static_cast<double>(small.max_rss_kb);
    rows.push_back({"one in.dat line of 64 MB against 8 MB: peak memory", std::to_string(large.max_rss_kb) + " KiB",
                    std::to_string(small.max_rss_kb) + " KiB", memory, "within 5%", memory <= 1.05});
  }

  static void PrintHeader() {
    std::printf("| measurement | measured | reference | ratio | goal | met |\n");
    std::printf("|---|---|---|---|---|---|\n");
    std::fflush(stdout);
  }

  void PrintNewRows() {
    for (; printed < rows.size(); ++printed) {
      const Row& r = rows[printed];
      std::printf("| %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), r.measured.c_str(), r.reference.c_str(),
                  Fixed(r.ratio, r.ratio > 100 ? 0 : 4).c_str(), r.goal.c_str(), r.met ? "yes" : "**MISSED**");
    }
    std::fflush(stdout);
  }

  // After the table: how many rows missed their goal; the exit code follows from it.
  [[nodiscard]] bool Summary() {
    PrintNewRows();
    const auto missed = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return !r.met; });
    if (missed == 0) {
      std::printf("\nEvery row met its goal.\n");
    } else {
      std::printf("\n%ld of %zu rows MISSED their goal (marked in the last column); exit status 1.\n",
                  static_cast<long>(missed), rows.size());
    }
    std::fflush(stdout);
    return missed == 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--smoke") {
      options.smoke = true;
    } else if (a == "--build" && i + 1 < argc) {
      options.build = argv[++i];
    } else if (a == "--lines" && i + 1 < argc) {
      options.lines = std::atoi(argv[++i]);
    } else if (a == "--files") {
      options.files_only = true;
    } else {
      std::fprintf(stderr, "usage: mirto-bench --build DIR [--smoke | --files] [--lines N]\n");
      return 2;
    }
  }
  if (options.build.empty()) options.build = fs::path(argv[0]).parent_path().parent_path();
  // The runs change directory before they start the binaries.
  options.build = fs::absolute(options.build);

  Bench bench;
  bench.options = options;
  // The batch rows measure the line protocol against the wire's floor; the result-file sync, which
  // a disk adds to every line, has rows of its own. So the runs work on tmpfs where there is one.
  std::error_code shm_error;
  const fs::path scratch = fs::is_directory("/dev/shm", shm_error) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (scratch / "mirto-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 2;
  bench.root = pattern;
  bench.mirto = options.build / "mirto";
  bench.sim = options.build / "mirto-sim";

  if (options.smoke) {
    // One short row, so the runner keeps working; nothing is judged.
    bench.options.batch_runs = 1;
    Bench::PrintHeader();
    bench.Measuring("0xFC x3 at 115200 bit/s, unpaced", [&] { (void)bench.BatchRow("FC", 1, 6, false, 3); });
    std::error_code ignored;
    fs::remove_all(bench.root, ignored);
    return bench.rows.size() == 1 && bench.rows[0].measured.find("of") == std::string::npos ? 0 : 1;
  }

  if (options.files_only) {
    Bench::PrintHeader();
    bench.Measuring("out.dat lines synced and not, on disk and on tmpfs (about 20 s)", [&] { bench.SyncRows(100); });
    bench.Measuring("in.dat lines of 8 MB and 64 MB", [&] { bench.LongLineRows(); });
    const bool met = bench.Summary();
    std::error_code ignored;
    fs::remove_all(bench.root, ignored);
    return met ? 0 : 1;
  }

  Bench::PrintHeader();
  const std::string batch = " x" + std::to_string(options.lines) + ", best of " + std::to_string(options.batch_runs);
  // The codec is held against the fastest exchange the wire allows: 0xFC at 115200, as measured.
  double fastest_floor = 0;
  for (int speed : {2, 6}) {
    const std::string rate = std::to_string(BitRate(speed)) + " bit/s, paced";
    bench.Measuring("0xFC" + batch + ", " + rate,
                    [&] { fastest_floor = bench.BatchRow("FC", 1, speed, true, options.lines); });
    bench.Measuring("0x11" + batch + ", " + rate, [&] { (void)bench.BatchRow("11", 5, speed, true, options.lines); });
  }
  bench.Measuring("0xFC" + batch + ", 115200 bit/s, unpaced",
                  [&] { (void)bench.BatchRow("FC", 1, 6, false, options.lines); });
  bench.Measuring("0x11" + batch + ", 115200 bit/s, unpaced",
                  [&] { (void)bench.BatchRow("11", 5, 6, false, options.lines); });
  bench.Measuring("a register that never answers (about 5 s)", [&] { bench.SilentRow(); });
  bench.Measuring("start-up, 101 runs", [&] { bench.StartupRow(101); });
  bench.Measuring("peak memory of a 10000-line batch", [&] { bench.MemoryRow(10000); });
  bench.Measuring("out.dat lines synced and not, on disk and on tmpfs (about 20 s)", [&] { bench.SyncRows(100); });
  bench.Measuring("in.dat lines of 8 MB and 64 MB", [&] { bench.LongLineRows(); });
  bench.Measuring("the codec (Google Benchmark)", [&] { bench.CodecRows(1.0 / fastest_floor); });
  const bool all_met = bench.Summary();
  std::error_code ignored;
  fs::remove_all(bench.root, ignored);
  return all_met ? 0 : 1;
}
