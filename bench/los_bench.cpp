// Times the line-of-sight method on a generated rough terrain, on every
// hardware thread and on one, from the centre and from the highest cell
// (eye 2 m up, targets on the ground, curvature on, 30 m cells), best of
// three; prints the peak memory. When gdal_viewshed is on PATH the same
// terrain is written as an ENVI raster in a temporary folder and timed side
// by side, with the share of cells on which both give the same verdict.
// Then the plain target-by-target check runs on a small terrain, to show the
// speed-up and that the verdicts agree.
//
//   harnolt_los_bench [--size 4000] [--reps 3] [--reference-size 300] [--no-gdal]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/viewshed.h"
#include "fractal.h"
#include "support/los_reference.h"

namespace {

// The 30 m cell size is also written out in the ENVI header's map info as text, so changing it
// here alone would give gdal_viewshed a different terrain from the engine's.
constexpr double kCell = 30;  // metres

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Linux reports ru_maxrss in KiB, hence the division by 1024. It is a high-water mark that never
// falls, so a rise between two calls shows new peak use, not current use.
double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Settings for the plain check. They have to match the observer and cell size in los_run and the
// flags of the gdal_viewshed command, or the verdicts compared below would answer different
// questions.
engine::LosOptions bench_options(unsigned threads) {
  engine::LosOptions o;
  o.observer_height = 2;
  o.target_height = 0;
  o.curvature = 0.85714;
  o.pixel_width = kCell;
  o.pixel_height = kCell;
  o.threads = threads;
  return o;
}

double visible_share(const std::vector<unsigned char> &v) {
  return static_cast<double>(std::count(v.begin(), v.end(), harnolt::visible)) / static_cast<double>(v.size());
}

// One viewshed through the engine's API on a terrain prepared for it alone,
// as a single run of the command line does.
void los_run(const std::vector<float> &z, std::int64_t n, std::int64_t r, std::int64_t c, unsigned threads,
             unsigned char *out) {
  // The view points at the caller's floats, so z has to stay alive and unchanged during the run.
  // The Terrain is built inside this function, which puts its preparation inside the time the
  // callers measure.
  harnolt::TerrainView v;
  v.cells = z.data();
  v.type = harnolt::CellType::float32;
  v.rows = v.cols = n;
  v.pixel_width = v.pixel_height = kCell;
  const harnolt::Terrain t(v);
  // Curvature is left at the engine's default here, while bench_options and the gdal_viewshed
  // command spell out 0.85714. A different default would show up as disagreeing verdicts.
  harnolt::Options o;
  o.threads = threads;
  if (harnolt::viewshed(t, harnolt::Observer{r, c, 2, 0}, o, {out}) != harnolt::Status::ok) {
    std::fprintf(stderr, "the viewshed failed\n");
    std::exit(1);
  }
}

// Asks the shell, whose exit status is 0 when it can find the tool; the output is discarded.
bool on_path(const char *tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool write_file(const std::string &path, const void *data, std::size_t bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char *>(data), static_cast<std::streamsize>(bytes));
  // The flush comes before the test so that an error in bytes still buffered is caught too. A file
  // that failed to open also ends up false here.
  return static_cast<bool>(f.flush());
}

// An ENVI header with 30 m cells whose upper-left corner is at (500000,
// 4000000): cell (r, c) has its centre at x = 500000 + 30 (c + 0.5),
// y = 4000000 - 30 (r + 0.5).
bool write_envi(const std::string &base, const std::vector<float> &z, std::int64_t n) {
  const std::string hdr = "ENVI\nsamples = " + std::to_string(n) + "\nlines = " + std::to_string(n) +
                          "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 4\n"
                          "interleave = bsq\nbyte order = 0\n"
                          "map info = {UTM, 1, 1, 500000, 4000000, 30, 30, 33, North, WGS-84}\n";
  // The floats go out as they lie in memory, row by row, and the header declares them 32-bit and
  // little-endian, so the machine has to store them that way.
  return write_file(base + ".hdr", hdr.data(), hdr.size()) && write_file(base + ".bin", z.data(), z.size() * sizeof(float));
}

}  // namespace

int main(int argc, char **argv) {
  std::int64_t n = 4000, ref_n = 300;
  int reps = 3;
  bool gdal = true;
  for (int k = 1; k < argc; ++k) {
    const std::string opt = argv[k];
    // This is the one option without a value. The others take the next argument by advancing k,
    // and one given last without its value falls through to the error below.
    if (opt == "--no-gdal") gdal = false;
    else if (k + 1 < argc && opt == "--size") n = std::max(3, std::atoi(argv[++k]));
    else if (k + 1 < argc && opt == "--reps") reps = std::max(1, std::atoi(argv[++k]));
    else if (k + 1 < argc && opt == "--reference-size") ref_n = std::max(0, std::atoi(argv[++k]));
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  gdal = gdal && on_path("gdal_viewshed");

  const std::vector<float> z = bench::fractal(n, 20261218);
  const std::size_t cells = z.size();
  // The first of equal maxima wins. The flat index splits into row and column by n: with n = 4000,
  // index 10005000 is row 2501, column 1000.
  const std::int64_t top = std::max_element(z.begin(), z.end()) - z.begin();
  const struct {
    const char *name;
    std::int64_t r, c;
  } observers[] = {{"centre", n / 2, n / 2}, {"highest", top / n, top % n}};

  std::printf("line of sight, %lld x %lld rough fractal, %.0f m cells, eye 2 m, targets 0 m, curvature 0.85714\n",
              static_cast<long long>(n), static_cast<long long>(n), kCell);
  std::printf("machine: %u hardware threads; best of %d\n\n", cores, reps);

  std::string dir;
  if (gdal) {
    // A fresh folder of our own in the system's temporary folder.
    std::error_code ec;
    const std::filesystem::path tmp =
        std::filesystem::temp_directory_path(ec) / ("harnolt-los-bench-" + std::to_string(getpid()));
    // A failure at any of these steps only switches the comparison off; the engine's own timings
    // still run.
    if (ec || !std::filesystem::create_directory(tmp, ec) || !write_envi((tmp / "dem").string(), z, n)) {
      std::fprintf(stderr, "cannot write the terrain for gdal_viewshed; timing without it\n");
      if (!ec) std::filesystem::remove_all(tmp, ec);
      gdal = false;
    } else {
      dir = tmp.string();
    }
  }

  // Taken before the result grid is allocated, so that grid counts towards the growth, while the
  // terrain and the writing of the ENVI file belong to the baseline.
  const double before_mib = peak_mib();
  double engine_mib = 0;
  std::vector<unsigned char> out(cells);
  bool same_all = true;
  std::printf("%-8s %12s %10s %10s %10s %9s %9s %10s\n", "observer", "cell", "los all", "los 1", "gdal", "gdal/all",
              "1/all", "visible");
  std::vector<std::vector<unsigned char>> results;
  for (const auto &o : observers) {
    double best_all = 1e300, best_one = 1e300;
    std::vector<unsigned char> first;
    // All threads go first, so the first grid from that pass becomes the one that later
    // repetitions and the single-thread pass are held to.
    for (unsigned threads : {cores, 1u}) {
      for (int k = 0; k < reps; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        los_run(z, n, o.r, o.c, threads, out.data());
        const double t = seconds_since(t0);
        (threads == 1 ? best_one : best_all) = std::min(threads == 1 ? best_one : best_all, t);
        // Read once, after the very first run. Later readings would include the copies kept in
        // first and results.
        if (engine_mib == 0) engine_mib = peak_mib();  // before any copy of a result
        if (first.empty()) first = out;
        else same_all = same_all && out == first;
      }
    }
    // Kept in the order of observers, since the agreement section pairs the two by index.
    results.push_back(first);
    // NaN stands for no timing and carries through to the ratio, so both columns print as nan when
    // gdal_viewshed is not run or fails.
    double best_gdal = NAN;
    if (gdal) {
      // The observer is given as the map coordinates of its cell centre, matching the header's
      // corner. Cell (2000, 2000) gives x = 500000 + 30 * 2000.5 = 560015 and y = 4000000 - 60015
      // = 3939985.
      const std::string cmd = "gdal_viewshed -q -of ENVI -ox " + std::to_string(500000 + kCell * (static_cast<double>(o.c) + 0.5)) +
                              " -oy " + std::to_string(4000000 - kCell * (static_cast<double>(o.r) + 0.5)) +
                              " -oz 2 -tz 0 -cc 0.85714 " + dir + "/dem.bin " + dir + "/seen_" + o.name + ".bin";
      for (int k = 0; k < reps; ++k) {
        // This time covers the whole process, with its start-up and file reading and writing,
        // whereas los_run works on floats already in memory.
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
          std::fprintf(stderr, "gdal_viewshed failed: %s\n", cmd.c_str());
          // One failed repetition discards the earlier ones too.
          best_gdal = NAN;
          break;
        }
        // NaN has to be replaced before the comparison: std::min would keep a NaN first argument,
        // as no number compares less than it.
        best_gdal = std::min(std::isnan(best_gdal) ? 1e300 : best_gdal, seconds_since(t0));
      }
    }
    char cell[32];
    std::snprintf(cell, sizeof cell, "(%lld,%lld)", static_cast<long long>(o.r), static_cast<long long>(o.c));
    std::printf("%-8s %12s %9.3fs %9.3fs %9.3fs %9.2f %9.1f %9.2f%%\n", o.name, cell, best_all, best_one, best_gdal,
                best_gdal / best_all, best_one / best_all, 100 * visible_share(first));
    std::fflush(stdout);
  }
  // Growth in MiB is turned back into bytes and shared among the cells: 100 MiB over 4000 x 4000
  // cells is about 6.55 bytes each.
  std::printf("\npeak RSS %.0f MiB after the first run, %.0f MiB before it (terrain %.0f MiB): %.2f bytes a cell "
              "beyond the input, the result included\n",
              engine_mib, before_mib, static_cast<double>(cells * sizeof(float)) / 1048576.0,
              (engine_mib - before_mib) * 1048576.0 / static_cast<double>(cells));
  std::printf("every thread count and repetition gives the same grid: %s\n", same_all ? "yes" : "NO");

  if (gdal) {
    std::printf("\nagreement with gdal_viewshed (same visible / hidden verdict):\n");
    for (std::size_t k = 0; k < results.size(); ++k) {
      std::vector<unsigned char> g(cells);
      std::ifstream f(dir + "/seen_" + observers[k].name + ".bin", std::ios::binary);
      f.read(reinterpret_cast<char *>(g.data()), static_cast<std::streamsize>(cells));
      // A missing or short file leaves the stream failed, and that observer is skipped.
      if (!f) {
        std::printf("%-8s cannot read gdal_viewshed's result\n", observers[k].name);
        continue;
      }
      std::size_t same = 0, gdal_seen = 0;
      for (std::size_t i = 0; i < cells; ++i) {
        // Any nonzero byte counts as visible for gdal_viewshed, but only the visible code does for
        // the engine. The share is reported only and does not affect the exit status.
        same += (g[i] != 0) == (results[k][i] == harnolt::visible);
        gdal_seen += g[i] != 0;
      }
      std::printf("%-8s %.2f%% of cells; gdal_viewshed sees %.2f%%\n", observers[k].name,
                  100.0 * static_cast<double>(same) / static_cast<double>(cells),
                  100.0 * static_cast<double>(gdal_seen) / static_cast<double>(cells));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A reference size of 0 skips this section.
  if (ref_n > 0) {
    const std::vector<float> small = bench::fractal(ref_n, 4242);
    const std::int64_t st = std::max_element(small.begin(), small.end()) - small.begin();
    std::printf("\nagainst the plain check of every crossing, %lld x %lld, one thread:\n", static_cast<long long>(ref_n),
                static_cast<long long>(ref_n));
    std::printf("%-8s %10s %10s %9s %14s\n", "observer", "los", "plain", "speed-up", "same verdicts");
    const los_reference::Grid g{small.data(), ref_n, ref_n};
    for (const auto &[name, r0, c0] : {std::tuple<const char *, std::int64_t, std::int64_t>{"centre", ref_n / 2, ref_n / 2},
                                       {"highest", st / ref_n, st % ref_n}}) {
      std::vector<unsigned char> fast(small.size());
      double best_fast = 1e300, best_plain = 1e300;
      for (int k = 0; k < reps; ++k) {
        auto t0 = std::chrono::steady_clock::now();
        los_run(small, ref_n, r0, c0, 1, fast.data());
        best_fast = std::min(best_fast, seconds_since(t0));
      }
      std::vector<unsigned char> plain;
      // reps is at least 1, so the slow plain check runs exactly once.
      for (int k = 0; k < std::min(reps, 1); ++k) {
        auto t0 = std::chrono::steady_clock::now();
        plain = los_reference::viewshed(small.data(), ref_n, ref_n, r0, c0, bench_options(1));
        best_plain = std::min(best_plain, seconds_since(t0));
      }
      std::size_t same = 0, ties = 0;
      // Cells that differ are checked again one at a time, and those the reference calls near-ties
      // are counted apart.
      for (std::size_t i = 0; i < small.size(); ++i) {
        if (fast[i] == plain[i]) ++same;
        else if (los_reference::near_tie(los_reference::check(g, r0, c0, bench_options(1), static_cast<std::int64_t>(i) / ref_n,
                                                              static_cast<std::int64_t>(i) % ref_n)))
          ++ties;
      }
      // Every cell has to agree or be a near-tie; a single other difference makes the program
      // return 1.
      same_all = same_all && same + ties == small.size();
      std::printf("%-8s %9.4fs %9.3fs %9.0f %8zu / %zu%s\n", name, best_fast, best_plain, best_plain / best_fast, same,
                  small.size(), ties ? " (rest near-ties)" : "");
    }
  }
  return same_all ? 0 : 1;
}
