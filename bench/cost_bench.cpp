// The line of sight's cost against gdal_viewshed on the same files: a
// fractal 16-bit DEM of 30 m cells written as an ENVI raster, seen from the
// centre, the highest cell and a corner (eye 2 m, targets on the ground,
// curvature 0.85714). Each run is a process of its own, so that its peak
// memory is its own: harnolt's engine reads the file as 16-bit cells and
// writes its verdicts beside it, on one thread and on every hardware thread;
// the newest GDAL (through the script given by --newest) pinned to one core
// with taskset and on its own pool of threads; the system's gdal_viewshed.
// Times are wall seconds, best of --reps, measured side by side in this run;
// the machine may be shared, so only the ratios of one run mean much.
//
//   harnolt_cost_bench [--sizes 4000,8000] [--reps 3] [--core 0] [--newest SCRIPT] [--no-gdal]
#include <sys/resource.h>
#include <sys/wait.h>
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

namespace {

constexpr double kCell = 30;  // metres

struct Cost {
  double wall = 1e300, cpu = 0, peak_mb = 0;  // best wall time; CPU seconds and peak of that run
  bool ok = true;
};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Runs child() in a process of its own (its exit status its verdict), best of reps.
template <class Child>
Cost measure(int reps, const Child &child) {
  Cost best;
  for (int k = 0; k < reps; ++k) {
    const double t0 = now();
    const pid_t pid = fork();
    if (pid < 0) return {1e300, 0, 0, false};
    if (pid == 0) _exit(child());
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {1e300, 0, 0, false};
    const double wall = now() - t0;
    if (wall < best.wall) {
      best.wall = wall;
      best.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
      best.peak_mb = static_cast<double>(u.ru_maxrss) / 1024.0;
    }
  }
  return best;
}

int shell(const std::string &cmd) {
  execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
  return 127;
}

// The engine as a program using it would run: read the 16-bit cells, one
// viewshed, write the verdicts.
int engine_run(const std::string &dir, std::int64_t n, std::int64_t r, std::int64_t c, unsigned threads) {
  std::vector<std::uint16_t> z(static_cast<std::size_t>(n * n));
  {
    std::ifstream f(dir + "/dem.bin", std::ios::binary);
    if (!f.read(reinterpret_cast<char *>(z.data()), static_cast<std::streamsize>(z.size() * 2))) return 1;
  }
  harnolt::TerrainView v;
  v.cells = z.data();
  v.type = harnolt::CellType::uint16;
  v.rows = v.cols = n;
  v.pixel_width = v.pixel_height = kCell;
  const harnolt::Terrain t(v);
  harnolt::Options o;
  o.threads = threads;
  o.curvature = 0.85714;
  std::vector<unsigned char> out(z.size());
  if (harnolt::viewshed(t, harnolt::Observer{r, c, 2, 0}, o, {out.data()}) != harnolt::Status::ok) return 1;
  std::ofstream f(dir + "/seen.bin", std::ios::binary);
  f.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
  return f.flush() ? 0 : 1;
}

bool write_file(const std::string &path, const void *data, std::size_t bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char *>(data), static_cast<std::streamsize>(bytes));
  return static_cast<bool>(f.flush());
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::int64_t> sizes = {4000, 8000};
  int reps = 3, core = 0;
  bool gdal = true;
  std::string newest = "../shared/tools/newest-gdal.sh";
  for (int k = 1; k < argc; ++k) {
    const std::string opt = argv[k];
    if (opt == "--no-gdal") {
      gdal = false;
    } else if (k + 1 < argc && opt == "--sizes") {
      sizes.clear();
      for (std::string s = argv[++k]; !s.empty();) {
        const std::size_t comma = s.find(',');
        sizes.push_back(std::max<std::int64_t>(16, std::atoll(s.substr(0, comma).c_str())));
        s = comma == std::string::npos ? "" : s.substr(comma + 1);
      }
    } else if (k + 1 < argc && opt == "--reps") {
      reps = std::max(1, std::atoi(argv[++k]));
    } else if (k + 1 < argc && opt == "--core") {
      core = std::max(0, std::atoi(argv[++k]));
    } else if (k + 1 < argc && opt == "--newest") {
      newest = argv[++k];
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  const unsigned cores = harnolt::hardware_threads();
  const bool have_newest = gdal && access(newest.c_str(), X_OK) == 0;
  const bool have_old = gdal && access("/usr/bin/gdal_viewshed", X_OK) == 0;
  std::printf("line of sight, rough fractal 16-bit DEMs, %.0f m cells, eye 2 m, targets 0 m, curvature 0.85714\n", kCell);
  std::printf("machine: %u hardware threads; best of %d; one core: taskset -c %d; newest GDAL: %s\n\n", cores, reps, core,
              have_newest ? newest.c_str() : "not found");
  std::printf("%-6s %-8s | %8s %8s %8s %6s | %8s %8s %6s %8s %6s | %7s %7s %7s\n", "size", "observer", "1 thread", "cpu s",
              "gdal 1c", "ratio", "all", "gdal", "ratio", "gdal3.6", "ratio", "MB", "B/cell", "gdal MB");
  bool ok = true;
  for (const std::int64_t n : sizes) {
    std::error_code ec;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path(ec) / ("harnolt-cost-bench-" + std::to_string(getpid()));
    if (ec || !std::filesystem::create_directory(dir, ec)) {
      std::fprintf(stderr, "cannot make a temporary folder\n");
      return 1;
    }
    std::vector<float> zf = bench::fractal(n, 20261219);
    std::vector<std::uint16_t> z(zf.size());
    for (std::size_t k = 0; k < z.size(); ++k) z[k] = static_cast<std::uint16_t>(std::clamp(std::lround(zf[k]), 0l, 65535l));
    const std::string hdr = "ENVI\nsamples = " + std::to_string(n) + "\nlines = " + std::to_string(n) +
                            "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 12\n"
                            "interleave = bsq\nbyte order = 0\n"
                            "map info = {UTM, 1, 1, 500000, 4000000, 30, 30, 33, North, WGS-84}\n";
    if (!write_file((dir / "dem.hdr").string(), hdr.data(), hdr.size()) ||
        !write_file((dir / "dem.bin").string(), z.data(), z.size() * 2)) {
      std::fprintf(stderr, "cannot write the DEM\n");
      return 1;
    }
    const std::int64_t top = std::max_element(z.begin(), z.end()) - z.begin();
    // Nothing of this process's own beyond the file, so that each run's peak is its own.
    std::vector<float>().swap(zf);
    std::vector<std::uint16_t>().swap(z);
    const struct {
      const char *name;
      std::int64_t r, c;
    } observers[] = {{"centre", n / 2, n / 2}, {"highest", top / n, top % n}, {"corner", 0, 0}};
    for (const auto &o : observers) {
      const std::string d = dir.string();
      const Cost one = measure(reps, [&] { return engine_run(d, n, o.r, o.c, 1); });
      const Cost all = measure(reps, [&] { return engine_run(d, n, o.r, o.c, cores); });
      const std::string args = " -q -ox " + std::to_string(500000 + kCell * (static_cast<double>(o.c) + 0.5)) + " -oy " +
                               std::to_string(4000000 - kCell * (static_cast<double>(o.r) + 0.5)) +
                               " -oz 2 -tz 0 -cc 0.85714 " + d + "/dem.bin " + d + "/gdal.tif >/dev/null";
      Cost g1, g4, g36;
      if (have_newest) {
        g1 = measure(reps, [&] { return shell("taskset -c " + std::to_string(core) + " " + newest + " gdal_viewshed" + args); });
        g4 = measure(reps, [&] { return shell(newest + " gdal_viewshed" + args); });
      }
      if (have_old) g36 = measure(reps, [&] { return shell("/usr/bin/gdal_viewshed" + args); });
      ok = ok && one.ok && all.ok;
      for (Cost *c : {&g1, &g4, &g36})
        if (c->wall >= 1e300) c->wall = NAN;  // not run
      const double cells = static_cast<double>(n * n);
      std::printf("%-6lld %-8s | %7.2fs %7.2fs %7.2fs %6.2f | %7.2fs %7.2fs %6.2f %7.2fs %6.2f | %7.0f %7.2f %7.0f\n",
                  static_cast<long long>(n), o.name, one.wall, one.cpu, g1.wall, one.wall / g1.wall, all.wall, g4.wall,
                  all.wall / g4.wall, g36.wall, all.wall / g36.wall, one.peak_mb, one.peak_mb * 1048576.0 / cells,
                  g4.peak_mb);
      std::fflush(stdout);
    }
    std::filesystem::remove_all(dir, ec);
  }
  std::printf("\nratio: harnolt's time over GDAL's (1 thread against GDAL on one core; all threads against GDAL's own\n"
              "pool of 4 and against the system's GDAL); MB: harnolt's peak on one thread, the DEM read included\n");
  return ok ? 0 : 1;
}
