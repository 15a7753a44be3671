// The walk's cost on one thread (and on every thread) through the API, on a
// fractal 16-bit DEM read in place, from the centre, the highest cell and a
// corner: wall seconds and the process's CPU seconds (best of --reps; on a
// shared machine the CPU seconds of a pinned run move less), cells handled, visible cells and a
// hash of the grid, so that two builds timed side by side can be seen to give
// the same grids. The cells and the result lie in huge pages, as the command
// line's grids do. Link it against another build's engine to time that one.
//
//   harnolt_walk_cost_bench [--sizes 4000,8000] [--reps 3] [--threads N] [--cases centre,highest,corner]
//                           [--skip auto|on|off]  (the sweep's skipping, automatic by default)
//                           [--raw A.raw,B.raw]  (square 16-bit DEMs in this machine's byte order,
//                                                 such as tools/make_sample writes, instead of --sizes)
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/viewshed.h"
#include "fractal.h"

namespace {

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A grid in a mapping of its own with huge pages asked for, as the command line's.
template <class T>
T *huge_grid(std::int64_t cells) {
  const std::size_t bytes = static_cast<std::size_t>(cells) * sizeof(T);
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::exit(1);
  (void)madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<T *>(p);
}

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  for (std::size_t a = 0; a <= s.size();) {
    const std::size_t b = std::min(s.find(',', a), s.size());
    if (b > a) out.push_back(s.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::int64_t> sizes = {4000, 8000};
  std::vector<std::string> cases = {"centre", "highest", "corner"}, raws;
  int reps = 3;
  unsigned threads = 1;
  harnolt::Options::WalkSkip skip = harnolt::Options::WalkSkip::automatic;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string opt = argv[k], val = argv[k + 1];
    if (opt == "--sizes") {
      sizes.clear();
      for (const std::string &s : split(val)) sizes.push_back(std::max(16, std::atoi(s.c_str())));
    } else if (opt == "--reps") reps = std::max(1, std::atoi(val.c_str()));
    else if (opt == "--threads") threads = static_cast<unsigned>(std::max(0, std::atoi(val.c_str())));
    else if (opt == "--cases") cases = split(val);
    else if (opt == "--raw") raws = split(val);
    else if (opt == "--skip" && (val == "auto" || val == "on" || val == "off"))
      skip = val == "on" ? harnolt::Options::WalkSkip::on : val == "off" ? harnolt::Options::WalkSkip::off : skip;
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  std::printf("walk, %u thread(s) (0: all %u), best of %d, 16-bit fractal DEM\n", threads, harnolt::hardware_threads(), reps);
  std::printf("%-8s %-8s %10s %10s %14s %12s %18s\n", "side", "observer", "wall s", "cpu s", "handled", "visible", "grid hash");
  const std::size_t dems = raws.empty() ? sizes.size() : raws.size();
  for (std::size_t d = 0; d < dems; ++d) {
    std::int16_t *z = nullptr;
    std::int64_t n = 0;
    if (raws.empty()) {
      n = sizes[d];
      const std::vector<float> f = bench::fractal(n, 7);
      z = huge_grid<std::int16_t>(n * n);
      for (std::size_t k = 0; k < f.size(); ++k) z[k] = static_cast<std::int16_t>(std::lround(f[k]));
    } else {
      std::ifstream in(raws[d], std::ios::binary | std::ios::ate);
      const std::int64_t bytes = in ? static_cast<std::int64_t>(in.tellg()) : 0;
      n = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(bytes / 2))));
      if (n < 2 || n * n * 2 != bytes) {
        std::fprintf(stderr, "%s: not a square 16-bit DEM\n", raws[d].c_str());
        return 2;
      }
      z = huge_grid<std::int16_t>(n * n);
      in.seekg(0);
      in.read(reinterpret_cast<char *>(z), bytes);
    }
    const std::size_t cells = static_cast<std::size_t>(n * n);
    std::size_t top = 0;
    for (std::size_t k = 0; k < cells; ++k)
      if (z[k] > z[top]) top = k;
    harnolt::TerrainView v;
    v.cells = z;
    v.type = harnolt::CellType::int16;
    v.rows = v.cols = n;
    unsigned char *out = huge_grid<unsigned char>(n * n);
    for (const std::string &c : cases) {
      harnolt::Observer eye;
      if (c == "centre") eye.row = eye.col = n / 2;
      else if (c == "highest") eye.row = static_cast<std::int64_t>(top) / n, eye.col = static_cast<std::int64_t>(top) % n;
      else if (c == "corner") eye.row = eye.col = 0;
      else {
        std::fprintf(stderr, "unknown case %s\n", c.c_str());
        return 2;
      }
      double best = 1e300, best_cpu = 1e300;
      std::uint64_t handled = 0;
      for (int r = 0; r < reps; ++r) {
        const harnolt::Terrain t(v);
        harnolt::Options o;
        o.method = harnolt::Method::walk;
        o.threads = threads;
        o.walk_skip = skip;
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_seconds();
        if (harnolt::viewshed(t, eye, o, {out}, handled) != harnolt::Status::ok) return 1;
        best_cpu = std::min(best_cpu, cpu_seconds() - c0);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      std::uint64_t visible = 0, hash = 1469598103934665603ull;
      for (std::size_t k = 0; k < cells; ++k) {
        visible += out[k] != 0;
        hash = (hash ^ out[k]) * 1099511628211ull;
      }
      std::printf("%-8lld %-8s %10.3f %10.3f %14llu %12llu %18llx\n", static_cast<long long>(n), c.c_str(), best, best_cpu,
                  static_cast<unsigned long long>(handled), static_cast<unsigned long long>(visible),
                  static_cast<unsigned long long>(hash));
      std::fflush(stdout);
    }
    (void)munmap(out, cells);
    (void)munmap(z, cells * sizeof(std::int16_t));
  }
  return 0;
}
