// Results under every kind of trouble: each supported format through a full
// disk, a file-size limit and signals at random moments; the formats and
// OUTPUT names refused before any work; two runs on one OUTPUT; memory
// limits. Every failed run must end with one line naming the cause (never a
// temporary), status 1 (2 for what the command line gets wrong), nothing
// left behind, and an earlier OUTPUT with its side files byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cpl_conv.h>
#include <gdal.h>

#include "files/safe_file.h"
#include "harness.h"

extern char **environ;

namespace {

void gdal_once() {
  static const bool done = [] {
    GDALAllRegister();
    CPLSetConfigOption("GDAL_PAM_ENABLED", "YES");
    return true;
  }();
  (void)done;
}

// A georeferenced 16-bit DEM: a cone falling from its centre with noise on
// it, where whether a cell is seen from the top is up to its noise (about
// half are), so that results do not compress to nothing; georeferenced, so
// that formats that keep it beside the data make side files.
void write_dem(const fs::path &p, int rows, int cols, std::uint32_t seed = 1) {
  gdal_once();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(0, 5);
  std::vector<std::int16_t> cells(static_cast<std::size_t>(rows) * cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      cells[static_cast<std::size_t>(i) * cols + j] =
          static_cast<std::int16_t>(5000 - 10 * std::hypot(i - rows / 2, j - cols / 2) + noise(rng));
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), cols, rows, 1, GDT_Int16, nullptr);
  ASSERT_NE(ds, nullptr);
  double gt[6] = {500000, 10, 0, 4000000, 0, -10};
  GDALSetGeoTransform(ds, gt);
  GDALSetProjection(ds, "EPSG:32631");
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, cols, rows, cells.data(), cols, rows, GDT_Int16, 0, 0),
            CE_None);
  GDALClose(ds);
}

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry of a folder, folders included, with the bytes of each file.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path &dir) {
  Snapshot s;
  for (auto &e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    const fs::file_status st = fs::symlink_status(e.path());
    s[rel] = fs::is_symlink(st)     ? "<link to " + fs::read_symlink(e.path()).string() + ">"
             : fs::is_directory(st) ? std::string("<folder>")
             : fs::is_regular_file(st) ? slurp(e.path())
                                       : std::string("<not a file>");
  }
  return s;
}

std::string names(const Snapshot &s) {
  std::string all;
  for (const auto &[n, bytes] : s) all += n + " ";
  return all;
}

struct Ran {
  int status = -1;  // exit status; -1 when killed or timed out
  int signal = 0;   // the signal that ended it
  std::string err;
};

// The program with these arguments in dir, through /bin/sh after `prefix`
// (ulimit ..., exec >...) when one is given; standard error kept. Ends it
// with a signal after `signal_after_us` when `sig` is given.
Ran run_in(const fs::path &dir, const std::vector<std::string> &args, const std::string &prefix = "",
           int sig = 0, long signal_after_us = 0, int timeout_s = 60) {
  static std::atomic<int> runs{0};
  const fs::path err = dir.parent_path() / (dir.filename().string() + "." + std::to_string(runs++) + ".stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::string commands = prefix.empty() ? "" : prefix + "; ";
  if (sanitized()) {
    // GDAL's own leaks on its error paths (MRF's, on a full disk) are not
    // the program's: a leak allocated inside GDAL is not reported.
    static const std::string supp = [] {
      const fs::path p = fs::temp_directory_path() / "harnolt-lsan-gdal.supp";
      std::ofstream(p) << "leak:libgdal.so\n";
      return p.string();
    }();
    commands += "export LSAN_OPTIONS=print_suppressions=0:suppressions=" + supp + "; ";
  }
  std::vector<std::string> argv_s = {"/bin/sh", "-c", commands + "exec \"$0\" \"$@\"", harnolt_bin()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Ran r;
  if (rc != 0) return r;
  if (sig != 0) {
    usleep(static_cast<useconds_t>(signal_after_us));
    kill(pid, sig);
  }
  int ws = 0;
  bool timed_out = false;
  for (int waited_ms = 0; waitpid(pid, &ws, WNOHANG) == 0; waited_ms += 2) {
    if (waited_ms >= timeout_s * 1000) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      timed_out = true;
      break;
    }
    usleep(2000);
  }
  r.status = !timed_out && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.signal = !timed_out && WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  r.err = slurp(err);
  fs::remove(err);
  return r;
}

// One line, naming no temporary.
void one_clean_line(const std::string &err) {
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("harnolt: ", 0), 0u) << err;
  EXPECT_EQ(err.find(".part-"), std::string::npos) << err;
}

// The cells of a result as GDAL reads them.
std::string cells_of(const fs::path &p) {
  gdal_once();
  GDALDatasetH ds = GDALOpen(p.c_str(), GA_ReadOnly);
  if (ds == nullptr) return "<unreadable>";
  const int cols = GDALGetRasterXSize(ds), rows = GDALGetRasterYSize(ds);
  std::string cells(static_cast<std::size_t>(rows) * cols, '\0');
  if (GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, cols, rows, cells.data(), cols, rows, GDT_Byte, 0, 0) !=
      CE_None)
    cells = "<unreadable>";
  GDALClose(ds);
  return cells;
}

// ---------------------------------------------------------------------------
// Every supported format, in trouble.

struct Format {
  const char *name, *output;
};

// The formats docs/formats-gdal.md lists, each with an OUTPUT name it takes.
const Format kFormats[] = {
    {"GTiff", "r.tif"}, {"COG", "r.tif"},     {"PNG", "r.png"},    {"BMP", "r.bmp"},  {"GIF", "r.gif"},
    {"HFA", "r.img"},   {"ENVI", "r.img"},    {"EHdr", "r.bil"},   {"SAGA", "r.sdat"}, {"RST", "r.rst"},
    {"ERS", "r.ers"},   {"NITF", "r.ntf"},   {"AAIGrid", "r.asc"}, {"RRASTER", "r.grd"},
    {"ISCE", "r.bin"},  {"MRF", "r.mrf"},     {"KRO", "r.kro"},    {"raw", "r.raw"},
};

// The line of sight over noise from above: a speckled result.
std::vector<std::string> run_args(const Format &f, bool overwrite) {
  std::vector<std::string> a = {"view", "-q", "--method", "los", "--cell", "60,80", "--observer-height", "30",
                                "--nodata-value", "7", "--of", f.name};
  if (overwrite) a.push_back("--overwrite");
  a.insert(a.end(), {"../dem.tif", f.output});
  return a;
}

// A small file system of its own, mounted for the test (as root).
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path &at) : at_(at) {
    fs::create_directories(at);
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the disk but for about `free_bytes`.
  void fill(std::size_t free_bytes) {
    const fs::path f = at_ / "fill";
    const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(65536, 'f');
    off_t size = 0;
    for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;) size += n;
    for (ssize_t n; (n = write(fd, block.data(), 1)) > 0;) size += n;
    ASSERT_EQ(ftruncate(fd, std::max<off_t>(0, size - static_cast<off_t>(free_bytes))), 0);
    close(fd);
  }
  void unfill() { fs::remove(at_ / "fill"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

class EveryFormat : public testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    write_dem(root.path("dem.tif"), 120, 160);
    fs::create_directories(root.path("ref"));
    const Format f = GetParam();
    // The result expected, as the raw pair gives it, and the format's own
    // set of files from a run with nothing in the way.
    const Ran raw = run_in(root.path("ref"), run_args({"raw", "cells.raw"}, false));
    ASSERT_EQ(raw.status, 0) << raw.err;
    want_cells = slurp(root.path("ref/cells.raw"));
    ASSERT_EQ(want_cells.size(), 120u * 160u);
    fs::create_directories(root.path("clean"));
    const Ran r = run_in(root.path("clean"), run_args(f, false));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    clean = snapshot(root.path("clean"));
    EXPECT_EQ(names(clean).find(".part-"), std::string::npos) << names(clean);
    // Nor does any file record the temporary name it was written under.
    for (const auto &[n, bytes] : clean) EXPECT_EQ(bytes.find(".part-"), std::string::npos) << n;
    if (std::string(f.name) != "raw") {
      EXPECT_EQ(cells_of(root.path("clean") / f.output), want_cells);
    }
  }

  // The folder holds exactly the earlier set, or exactly a new one like the
  // clean run's (the same names, the same cells).
  void earlier_or_new(const fs::path &dir, const Snapshot &earlier, bool may_be_new) {
    const Snapshot now = snapshot(dir);
    if (now == earlier) return;
    ASSERT_TRUE(may_be_new) << "the earlier set changed: " << names(now);
    EXPECT_EQ(names(now), names(clean));
    const Format f = GetParam();
    if (std::string(f.name) == "raw") EXPECT_EQ(slurp(dir / f.output), want_cells);
    else EXPECT_EQ(cells_of(dir / f.output), want_cells);
  }

  TempRoot root;
  std::string want_cells;
  Snapshot clean;
};

// An earlier result made first; then, with --overwrite, a run that meets a
// full disk (nothing free, or half of what the set needs).
TEST_P(EveryFormat, FullDiskKeepsTheEarlierResult) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  SmallDisk disk(root.path("small"));
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const Format f = GetParam();
  ASSERT_EQ(run_in(root.path("small"), run_args(f, false)).status, 0);
  const Snapshot earlier = snapshot(root.path("small"));
  std::size_t set_bytes = 0;
  for (const auto &[n, bytes] : earlier) set_bytes += bytes.size();
  for (const std::size_t free_bytes : {std::size_t{0}, set_bytes / 2}) {
    SCOPED_TRACE(std::to_string(free_bytes) + " bytes free");
    disk.fill(free_bytes);
    const Ran r = run_in(root.path("small"), run_args(f, true));
    disk.unfill();
    EXPECT_EQ(r.status, 1) << r.err;
    one_clean_line(r.err);
    EXPECT_TRUE(r.err.find("No space left on device") != std::string::npos ||
                r.err.find("isk full") != std::string::npos)
        << r.err;
    EXPECT_EQ(snapshot(root.path("small")), earlier) << names(snapshot(root.path("small")));
  }
}

// The same under a file-size limit of half the result's largest file.
TEST_P(EveryFormat, FileSizeLimitKeepsTheEarlierResult) {
  const Format f = GetParam();
  fs::create_directories(root.path("out"));
  ASSERT_EQ(run_in(root.path("out"), run_args(f, false)).status, 0);
  const Snapshot earlier = snapshot(root.path("out"));
  std::size_t largest = 0;
  for (const auto &[n, bytes] : earlier) largest = std::max(largest, bytes.size());
  ASSERT_GE(largest, 1024u);
  const Ran r = run_in(root.path("out"), run_args(f, true), "ulimit -f " + std::to_string(largest / 2 / 512));
  EXPECT_EQ(r.status, 1) << r.err;
  one_clean_line(r.err);
  EXPECT_TRUE(r.err.find("file-size limit") != std::string::npos || r.err.find("File too large") != std::string::npos)
      << r.err;
  EXPECT_EQ(snapshot(root.path("out")), earlier) << names(snapshot(root.path("out")));
}

// Signals at random moments of a run over an earlier result: the run ends by
// the signal with the earlier set as it was (or the new set whole, when the
// signal came once it was in place), or it ends done first; never a
// temporary left. The aborts and crashes clean up as the interruptions do.
TEST_P(EveryFormat, SignalsAtRandomMomentsLeaveOneWholeSet) {
  const Format f = GetParam();
  fs::create_directories(root.path("out"));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run_in(root.path("out"), run_args(f, false)).status, 0);
  const long run_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  const Snapshot earlier = snapshot(root.path("out"));
  std::mt19937 rng(std::hash<std::string>()(f.name));
  std::uniform_int_distribution<long> when(0, run_us);
  int interrupted = 0;
  for (int round = 0; round < 3; ++round)
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV}) {
      if (sig == SIGSEGV && sanitized()) continue;  // the sanitizer takes it
      const long at = when(rng);
      SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(at) + " us");
      const Ran r = run_in(root.path("out"), run_args(f, true), "ulimit -c 0", sig, at);
      if (r.signal != 0) {
        EXPECT_EQ(r.signal, sig);
        ++interrupted;
        earlier_or_new(root.path("out"), earlier, true);
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
        earlier_or_new(root.path("out"), earlier, true);
      }
      // The next round starts from the earlier set again.
      for (auto &e : fs::directory_iterator(root.path("out"))) fs::remove_all(e.path());
      for (const auto &[n, bytes] : earlier) std::ofstream(root.path("out") / n, std::ios::binary) << bytes;
    }
  EXPECT_GT(interrupted, 0);
}

void PrintTo(const Format &f, std::ostream *os) { *os << f.name; }

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// What is refused before any work.

// A DEM that never arrives (a FIFO nobody writes): a run that did any work
// before refusing would hang on it, and time out.
struct Site {
  TempRoot root;
  Site() {
    write_dem(root.path("dem.tif"), 6, 8);
    mkfifo(root.path("never_m2.raw").c_str(), 0644);
    root.write("never_m2.txt", "6\n8\n2\n0\n0\n10\n");
    root.write("earlier.tif", "earlier result");
    root.write("earlier.img", "earlier data");
    root.write("earlier.img.hdr", "earlier header");
  }
  Ran view(std::vector<std::string> args, const std::string &prefix = "") const {
    args.insert(args.begin(), "view");
    return run_in(root.dir(), args, prefix, 0, 0, 20);
  }
};

TEST(RefusedUpFront, FormatsThatCannotBeWrittenSafely) {
  Site site;
  const Snapshot before = snapshot(site.root.dir());
  struct Case {
    const char *format, *output, *message;
  };
  const std::string list = "raw, GTiff, COG, PNG, BMP, GIF, HFA, ENVI, EHdr, SAGA, RST, ERS, NITF, AAIGrid, "
                           "RRASTER, ISCE, MRF, KRO";
  const auto not_written = [&](const std::string &f) {
    return "--of " + f +
           ": harnolt does not write that format, as it cannot check that its files are whole and put them in "
           "place together (formats: " +
           list + ")";
  };
  const Case cases[] = {
      {"MEM", "earlier.tif", ""},  // message below
      {"JPEG", "earlier.tif", ""},
      {"GPKG", "earlier.tif", ""},
      {"Zarr", "earlier.tif", ""},
      {"KMLSUPEROVERLAY", "earlier.tif", ""},
      {"HDF4Image", "earlier.tif", ""},
      {"XPM", "earlier.tif", ""},
      {"JP2OpenJPEG", "earlier.tif", ""},
      {"XYZ", "earlier.tif", ""},
      {"PCIDSK", "earlier.tif", ""},
      {"BT", "earlier.tif", "--of: the format 'BT' cannot create a Byte raster"},
      {"SAGA", "earlier.tif", "--of SAGA needs an OUTPUT name that ends in .sdat, not 'earlier.tif'"},
      {"NOPE", "earlier.tif", "--of: no raster format 'NOPE' (gdalinfo --formats lists them; or raw)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    std::string want = *c.message ? c.message : not_written(c.format);
    if (std::string(c.format) == "MEM")
      want = "--of MEM keeps a raster in memory only; it cannot be a result (formats: " + list + ")";
    const Ran r = site.view({"--overwrite", "--cell", "1,1", "--of", c.format, "never_m2.raw", c.output});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "harnolt: " + want);
    EXPECT_EQ(snapshot(site.root.dir()), before);
  }
}

TEST(RefusedUpFront, OutputNamesThatNoResultCanTake) {
  Site site;
  fs::create_directories(site.root.path("folder.tif"));
  mkfifo(site.root.path("fifo.tif").c_str(), 0644);
  fs::create_symlink("/dev/null", site.root.path("null.tif"));
  fs::create_symlink("nothing-there", site.root.path("dangling.tif"));
  const Snapshot before = snapshot(site.root.dir());
  const std::string long_name(256, 'n');
  struct Case {
    std::string output, format;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"", "GTiff", 2, "OUTPUT is an empty name"},
      {long_name, "GTiff", 2, "OUTPUT's name is 256 bytes long; the file system takes at most 255"},
      {std::string(252, 'n') + ".raw", "raw", 2, "OUTPUT's name is 256 bytes long; the file system takes at most 255"},
      {"folder.tif", "GTiff", 1, "folder.tif is a folder; harnolt writes a file"},
      {"fifo.tif", "GTiff", 1,
       "fifo.tif is not a regular file (a device, a FIFO or a socket); harnolt replaces only a file"},
      {"null.tif", "GTiff", 1,
       "null.tif is not a regular file (a device, a FIFO or a socket); harnolt replaces only a file"},
      {"dangling.tif", "GTiff", 1, "dangling.tif is a link to nothing; harnolt replaces only a file"},
      {"nofolder/r.tif", "GTiff", 1, "cannot create nofolder/r.tif: No such file or directory"},
      {"earlier.tif/r.tif", "GTiff", 1, "cannot create earlier.tif/r.tif: Not a directory"},
  };
  for (const Case &c : cases)
    for (const bool overwrite : {false, true}) {
      SCOPED_TRACE("'" + c.output.substr(0, 20) + "' " + (overwrite ? "with" : "without") + " --overwrite");
      std::vector<std::string> args = {"--cell", "1,1", "--of", c.format, "never_m2.raw", c.output};
      if (overwrite) args.insert(args.begin(), "--overwrite");
      const Ran r = site.view(args);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "harnolt: " + c.message);
      EXPECT_EQ(snapshot(site.root.dir()), before);
    }
  struct stat st {};
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(RefusedUpFront, OptionsAndStandardOutput) {
  Site site;
  const Snapshot before = snapshot(site.root.dir());
  struct Case {
    std::vector<std::string> args;
    std::string prefix;  // shell commands before the run
    int status;
    std::string first_line;  // of standard error
  };
  const Case cases[] = {
      {{"view", "--overwrite=yes", "--cell", "1,1", "dem.tif", "o.tif"}, "", 2,
       "harnolt: --overwrite takes no value; give it alone, not '--overwrite=yes'"},
      {{"view", "--quiet=1", "--cell", "1,1", "dem.tif", "o.tif"}, "", 2,
       "harnolt: --quiet takes no value; give it alone, not '--quiet=1'"},
      {{"view", "--help"}, "exec >/dev/full", 1, "harnolt: cannot write the help: No space left on device"},
      {{"--help"}, "exec >/dev/full", 1, "harnolt: cannot write the help: No space left on device"},
      {{"--version"}, "exec >/dev/full", 1, "harnolt: cannot write the version: No space left on device"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    const Ran r = run_in(site.root.dir(), c.args, c.prefix, 0, 0, 20);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_EQ(snapshot(site.root.dir()), before);
  }
  // GDAL's warnings of a run: shown with --verbose, else only as part of a
  // failed run's line. The file they name is OUTPUT, never a temporary.
  const std::string warned = "o.tif: PHOTOMETRIC=RGB value does not correspond to number of bands (1), ignoring.  Set "
                             "the Photometric Interpretation as MINISBLACK.";
  const struct {
    std::vector<std::string> extra;
    std::string prefix, err;
  } warnings[] = {
      {{}, "", ""},
      {{"--verbose"}, "", "harnolt: warning: " + warned + "\n"},
      {{"--co", "NBITS=1"}, "", "harnolt: cannot write o.tif: its cells do not read back as written (GDAL warned: " + warned + ")\n"},
  };
  for (const auto &w : warnings) {
    std::vector<std::string> args = {"-q", "--cell", "1,1", "--co", "PHOTOMETRIC=RGB", "dem.tif", "o.tif"};
    args.insert(args.begin(), w.extra.begin(), w.extra.end());
    const Ran r = site.view(args, w.prefix);
    EXPECT_EQ(r.status, w.err.rfind("harnolt: warning", 0) == 0 || w.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, w.err);
    fs::remove(site.root.path("o.tif"));
  }
  // The value options take --name=value as well.
  const Ran r = site.view({"-q", "--cell=1,1", "--of=ENVI", "--co=INTERLEAVE=BIL", "--method=los", "dem.tif", "o.img"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(site.root.exists("o.img") && site.root.exists("o.img.hdr"));
}

// ---------------------------------------------------------------------------
// Side files: named from OUTPUT, put in place with it, and an earlier
// result's own ones replaced or kept with it.

TEST(SideFiles, NamedFromOutputAndCommittedWithIt) {
  struct Case {
    std::vector<std::string> options;
    std::string output;
    std::vector<std::string> files;  // under the folder after the run
  };
  const Case cases[] = {
      {{"--co", "TFW=YES"}, "d/r.tif", {"d/r.tfw", "d/r.tif"}},
      {{"--of", "PNG", "--co", "WORLDFILE=YES"}, "d/b.png", {"d/b.png", "d/b.png.aux.xml", "d/b.wld"}},
      // The header beside r.img as r.img.hdr: a user's own r.hdr stays.
      {{"--of", "ENVI"}, "d/r.img", {"d/r.hdr", "d/r.img", "d/r.img.hdr"}},
      {{"--of", "EHdr"}, "d/r.bil", {"d/r.bil", "d/r.hdr", "d/r.prj"}},
      {{"--of", "MRF"}, "d/r.mrf", {"d/r.idx", "d/r.mrf", "d/r.mrf.aux.xml", "d/r.ppg"}},
      {{"--of", "ERS"}, "d/r.ers", {"d/r", "d/r.ers"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    TempRoot root;
    write_dem(root.path("dem.tif"), 6, 8);
    const bool user_header = c.output == "d/r.img";
    if (user_header) root.write("d/r.hdr", "the user's own header");
    else fs::create_directories(root.path("d"));
    std::vector<std::string> args = {"view", "-q", "--cell", "2,3"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"dem.tif", c.output});
    const Ran r = run_in(root.dir(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files = root.files();
    std::erase_if(files, [](const std::string &f) { return f == "dem.tif"; });
    EXPECT_EQ(files, c.files);
    if (user_header) {
      EXPECT_EQ(root.read("d/r.hdr"), "the user's own header");
    }
    EXPECT_EQ(names(snapshot(root.path("d"))).find(".part-"), std::string::npos);
  }
}

// A stale side file of the earlier result goes with it; when the new set
// cannot go in (its main file is immutable), the earlier set stays whole.
TEST(SideFiles, EarlierResultReplacedOrKeptAsOneSet) {
  TempRoot root;
  write_dem(root.path("dem.tif"), 6, 8);
  ASSERT_EQ(run_in(root.dir(), {"view", "-q", "--cell", "2,3", "--of", "PNG", "dem.tif", "r.png"}).status, 0);
  ASSERT_TRUE(root.exists("r.png.aux.xml"));
  // A GeoTIFF keeps its georeferencing inside: the PNG's side file would
  // only mislead readers of the new r.png.
  Ran r = run_in(root.dir(), {"view", "-q", "--overwrite", "--cell", "2,3", "--of", "GTiff", "dem.tif", "r.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(root.files(), (std::vector<std::string>{"dem.tif", "r.png"}));

  ASSERT_EQ(run_in(root.dir(), {"view", "-q", "--cell", "2,3", "--of", "ENVI", "dem.tif", "x.img"}).status, 0);
  const Snapshot earlier = snapshot(root.dir());
  const int fd = open(root.path("x.img").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  ioctl(fd, FS_IOC_GETFLAGS, &flags);
  const int immutable = flags | FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    close(fd);
    GTEST_SKIP() << "this file system or user cannot make a file immutable";
  }
  r = run_in(root.dir(), {"view", "-q", "--overwrite", "--cell", "1,1", "--of", "ENVI", "dem.tif", "x.img"});
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_EQ(r.status, 1);
  one_clean_line(r.err);
  EXPECT_EQ(snapshot(root.dir()), earlier);
}

// ---------------------------------------------------------------------------
// Two runs at once on one OUTPUT, a few hundred rounds: without --overwrite
// one of them wins and the other is told the name is taken; with it both
// finish and the set is whole, from one of them. The DEMs' sizes tell the
// runs apart (2 x 3 and 3 x 5).
TEST(TwoRunsOnOneOutput, OneWholeSetAndNoSilentReplacement) {
  TempRoot root;
  write_dem(root.path("a.tif"), 2, 3);
  write_dem(root.path("b.tif"), 3, 5);
  const int rounds = sanitized() ? 40 : 150, at_once = 12;
  std::atomic<int> bad{0};
  for (const bool overwrite : {false, true})
    for (const std::string format : {"raw", "ENVI"}) {
      SCOPED_TRACE(format + (overwrite ? " with --overwrite" : ""));
      bad = 0;
      const std::string out = format == "raw" ? "r.raw" : "r.img", side = format == "raw" ? "r.txt" : "r.img.hdr";
      for (int first = 0; first < rounds / 2; first += at_once) {
        std::vector<std::thread> slots;
        for (int k = first; k < std::min(rounds / 2, first + at_once); ++k)
          slots.emplace_back([&, k] {
            const fs::path dir = root.path("race" + std::to_string(k));
            fs::remove_all(dir);
            fs::create_directories(dir);
            Ran ra, rb;
            const auto args = [&](const char *dem) {
              std::vector<std::string> a = {"view",   "-q",   "--threads", "1", "--cell", "1,1",
                                            "--of",   format, std::string("../") + dem, out};
              if (overwrite) a.insert(a.begin() + 1, "--overwrite");
              return a;
            };
            std::thread a([&] { ra = run_in(dir, args("a.tif")); });
            rb = run_in(dir, args("b.tif"));
            a.join();
            const std::string data = slurp(dir / out), header = slurp(dir / side);
            const bool from_a = data.size() == 6 && (format == "raw" ? header.rfind("2\n3\n", 0) == 0
                                                                     : header.find("samples = 3") != std::string::npos);
            const bool from_b = data.size() == 15 && (format == "raw" ? header.rfind("3\n5\n", 0) == 0
                                                                      : header.find("samples = 5") != std::string::npos);
            bool ok = from_a || from_b;
            if (overwrite) {
              ok = ok && ra.status == 0 && rb.status == 0;
            } else {
              // One wins, and the one refused says so, whatever it met.
              const Ran &lost = ra.status == 0 ? rb : ra;
              ok = ok && (ra.status == 0) != (rb.status == 0) && lost.status == 1 &&
                   lost.err.find(" exists; --overwrite replaces it\n") != std::string::npos &&
                   ((ra.status == 0 && from_a) || (rb.status == 0 && from_b));
            }
            for (auto &e : fs::directory_iterator(dir))
              if (e.path().filename().string().find(".part-") != std::string::npos) ok = false;
            if (!ok && bad++ == 0)
              ADD_FAILURE() << "a: " << ra.status << " " << ra.err << "b: " << rb.status << " " << rb.err
                            << "data " << data.size() << " header " << header.substr(0, 40);
          });
        for (std::thread &t : slots) t.join();
      }
      EXPECT_EQ(bad.load(), 0) << "of " << rounds / 2 << " rounds";
    }
}

// ---------------------------------------------------------------------------
// Memory limits: the run finishes, or ends with the one out-of-memory line,
// status 1 and nothing left; never an abort, a crash or a wait without end
// (GDAL's compression threads that cannot all start, say).
TEST(MemoryLimits, EveryRunEndsWithItsResultOrOneMessage) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the address-space limit";
  TempRoot root;
  gdal_once();
  {
    // 3000 x 3000: the grids take about 45 MB for the line of sight.
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), root.path("big.tif").c_str(), 3000, 3000, 1, GDT_Int16,
                                 nullptr);
    ASSERT_NE(ds, nullptr);
    double gt[6] = {0, 10, 0, 30000, 0, -10};
    GDALSetGeoTransform(ds, gt);
    std::vector<std::int16_t> row(3000);
    for (int i = 0; i < 3000; ++i) {
      for (int j = 0; j < 3000; ++j) row[static_cast<std::size_t>(j)] = static_cast<std::int16_t>((i * 7 + j * 13) % 97);
      ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, i, 3000, 1, row.data(), 3000, 1, GDT_Int16, 0, 0),
                CE_None);
    }
    GDALClose(ds);
  }
  root.write("earlier/r.tif", "earlier result");
  const Snapshot earlier = snapshot(root.path("earlier"));
  int short_of_memory = 0;
  for (const char *method : {"walk", "los"})
    for (const int kb : {200000, 260000, 300000, 400000, 600000}) {
      SCOPED_TRACE(std::string(method) + " under " + std::to_string(kb) + " KB");
      const Ran r = run_in(root.path("earlier"),
                           {"view", "-q", "--overwrite", "--method", method, "--cell", "1500,1500", "../big.tif", "r.tif"},
                           "ulimit -v " + std::to_string(kb), 0, 0, 120);
      EXPECT_EQ(r.signal, 0);
      if (r.status == 0) {
        EXPECT_EQ(cells_of(root.path("earlier/r.tif")).size(), 9000000u);
        EXPECT_EQ(names(snapshot(root.path("earlier"))), "r.tif ");
        fs::remove(root.path("earlier/r.tif"));
        root.write("earlier/r.tif", "earlier result");
        continue;
      }
      ++short_of_memory;
      EXPECT_EQ(r.status, 1) << r.err;
      one_clean_line(r.err);
      EXPECT_EQ(r.err.rfind("harnolt: not enough memory", 0), 0u) << r.err;
      EXPECT_EQ(snapshot(root.path("earlier")), earlier);
    }
  EXPECT_GT(short_of_memory, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// The registry of temporaries, in a child process: however many there are,
// files and folders with files a library made in them, a signal sent or a
// crash removes them all before the process ends by it.

namespace {

TEST(Temporaries, EveryOneRemovedOnASignalOrACrash) {
  struct Case {
    const char *what;
    int sig;            // sent to itself; 0: a real crash
    int expected_sig;
  };
  const Case cases[] = {{"an interrupt", SIGINT, SIGINT}, {"an abort", SIGABRT, SIGABRT},
                        {"a bad memory access", 0, SIGSEGV}};
  for (const Case &c : cases) {
    if (c.sig == 0 && sanitized()) continue;  // the sanitizer reports the crash itself
    SCOPED_TRACE(c.what);
    TempRoot root;
    const std::string dir = root.dir().string() + "/";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      restore_terminal_and_remove_temporaries_on_signal();
      // Far more than any fixed table would hold.
      for (int k = 0; k < 40; ++k) {
        std::string tmp;
        std::FILE *f = create_beside(dir + "r" + std::to_string(k) + ".raw", tmp, "wb");
        if (f == nullptr) _exit(3);
        std::fputs("cells", f);
        std::fflush(f);
      }
      for (int k = 0; k < 3; ++k) {
        std::string folder;
        if (!make_temporary_folder(dir + "g" + std::to_string(k) + ".img", folder)) _exit(3);
        for (const char *side : {"/g.img", "/g.img.hdr", "/g.img.aux.xml"}) std::ofstream(folder + side) << "side";
      }
      if (c.sig != 0) raise(c.sig);
      else *static_cast<volatile int *>(nullptr) = 1;
      _exit(4);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    EXPECT_TRUE(WIFSIGNALED(ws)) << (WIFEXITED(ws) ? WEXITSTATUS(ws) : -1);
    EXPECT_EQ(WIFSIGNALED(ws) ? WTERMSIG(ws) : 0, c.expected_sig);
    EXPECT_EQ(names(snapshot(root.dir())), "");
  }
}

}  // namespace
