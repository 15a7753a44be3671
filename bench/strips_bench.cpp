// The walk on strips 4 to 64 cells across, both ways, beside the rough
// 2000 x 2000 square it is held to: every strip has as many cells as
// 4 x 1,000,000 (--cells), flat or rough, seen from its middle, beside an
// end and beside a long edge. Each row gives the best wall seconds on all
// threads and on one, their ratios to the square's, and a hash of the grid,
// so that two builds timed side by side (link this file against the other
// build's engine) can be seen to give the same grids.
//
//   harnolt_strips_bench [--threads N] [--reps 2] [--cells 4000000] [--widths 4,8,16,32,64]
//                        [--observers middle,end,edge] [--terrains flat,rough] [--one-only] [--all-only]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/viewshed.h"
#include "fractal.h"

namespace {

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string w; std::getline(in, w, ',');) out.push_back(w);
  return out;
}

// Rough relief on any rectangle: value noise over octaves from 256 cells
// down to 2, bilinear between lattice values, each octave half as high.
std::vector<float> rough(std::int64_t rows, std::int64_t cols, std::uint64_t seed) {
  std::vector<float> z(static_cast<std::size_t>(rows * cols), 100.0f);
  for (int oct = 0, size = 256; size >= 2; ++oct, size /= 2) {
    const double amp = 200.0 * size / 256.0;
    const auto node = [&](std::int64_t a, std::int64_t b) {
      const std::uint64_t k = bench::mix(seed ^ bench::mix(static_cast<std::uint64_t>(oct) << 56 ^
                                                           static_cast<std::uint64_t>(a) << 28 ^ static_cast<std::uint64_t>(b)));
      return static_cast<double>(k >> 11) / 9007199254740992.0;
    };
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t a = r / size;
      const double fa = static_cast<double>(r % size) / size;
      for (std::int64_t c = 0; c < cols; ++c) {
        const std::int64_t b = c / size;
        const double fb = static_cast<double>(c % size) / size;
        const double v = (1 - fa) * ((1 - fb) * node(a, b) + fb * node(a, b + 1)) +
                         fa * ((1 - fb) * node(a + 1, b) + fb * node(a + 1, b + 1));
        z[static_cast<std::size_t>(r * cols + c)] += static_cast<float>(amp * v);
      }
    }
  }
  return z;
}

struct Timing {
  double best = 1e300;
  std::uint64_t hash = 0;
};

Timing time_one(const std::vector<float> &z, std::int64_t rows, std::int64_t cols, harnolt::Observer eye,
                unsigned threads, int reps) {
  harnolt::TerrainView v;
  v.cells = z.data();
  v.type = harnolt::CellType::float32;
  v.rows = rows;
  v.cols = cols;
  std::vector<unsigned char> out(z.size());
  Timing t;
  for (int k = 0; k < reps; ++k) {
    const harnolt::Terrain ter(v);
    harnolt::Options o;
    o.method = harnolt::Method::walk;
    o.threads = threads;
    o.curvature = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (harnolt::viewshed(ter, eye, o, {out.data()}) != harnolt::Status::ok) std::exit(1);
    t.best = std::min(t.best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : out) h = (h ^ c) * 1099511628211ull;
  t.hash = h;
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned threads = harnolt::hardware_threads();
  int reps = 2;
  std::int64_t cells = 4000000;
  std::vector<std::string> widths = {"4", "8", "16", "32", "64"}, observers = {"middle", "end", "edge"},
                           terrains = {"flat", "rough"};
  bool one = true, all = true;
  for (int k = 1; k < argc; ++k) {
    const std::string opt = argv[k];
    if (opt == "--one-only") {
      all = false;
      continue;
    }
    if (opt == "--all-only") {
      one = false;
      continue;
    }
    if (k + 1 == argc) {
      std::fprintf(stderr, "option %s needs a value\n", opt.c_str());
      return 2;
    }
    const std::string val = argv[++k];
    if (opt == "--threads") threads = static_cast<unsigned>(std::max(1, std::atoi(val.c_str())));
    else if (opt == "--reps") reps = std::max(1, std::atoi(val.c_str()));
    else if (opt == "--cells") cells = std::max<std::int64_t>(1024, std::atoll(val.c_str()));
    else if (opt == "--widths") widths = split(val);
    else if (opt == "--observers") observers = split(val);
    else if (opt == "--terrains") terrains = split(val);
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  std::printf("%u threads of %u; best of %d; flat earth; strips of %lld cells\n", threads, harnolt::hardware_threads(), reps,
              static_cast<long long>(cells));
  std::printf("%-40s %9s %9s %7s %7s %18s\n", "case (columns x rows)", "seconds", "1 thread", "x sq", "x sq1", "grid hash");
  double ref[2] = {0, 0};
  const auto row = [&](const std::string &what, const std::vector<float> &z, std::int64_t rows, std::int64_t cols,
                       harnolt::Observer eye) {
    const Timing a = all ? time_one(z, rows, cols, eye, threads, reps) : Timing{};
    const Timing b = one ? time_one(z, rows, cols, eye, 1, reps) : Timing{};
    if (ref[0] == 0 && ref[1] == 0) ref[0] = a.best, ref[1] = b.best;
    if (all && one && a.hash != b.hash) std::printf("grids differ between thread counts\n");
    std::printf("%-40s %9.3f %9.3f %7.2f %7.2f %018llx\n", what.c_str(), all ? a.best : 0.0, one ? b.best : 0.0,
                all ? a.best / ref[0] : 0.0, one ? b.best / ref[1] : 0.0,
                static_cast<unsigned long long>(all ? a.hash : b.hash));
    std::fflush(stdout);
  };
  const std::int64_t n = 2000;
  row("rough square 2000 x 2000, centre", bench::fractal(n, 7), n, n, {n / 2, n / 2});
  for (const std::string &terrain : terrains)
    for (const std::string &ws : widths) {
      const std::int64_t w = std::atoll(ws.c_str()), len = cells / w;
      // The same cells both ways: len rows of w, then w rows of len, transposed.
      std::vector<float> tall = terrain == "flat" ? std::vector<float>(static_cast<std::size_t>(w * len), 100.0f)
                                                  : rough(len, w, 11);
      std::vector<float> wide(tall.size());
      for (std::int64_t r = 0; r < len; ++r)
        for (std::int64_t c = 0; c < w; ++c)
          wide[static_cast<std::size_t>(c * len + r)] = tall[static_cast<std::size_t>(r * w + c)];
      for (const std::string &obs : observers) {
        // Along the strip at `along`, across it at `across`.
        std::int64_t along = len / 2, across = w / 2;
        if (obs == "end") along = 1;
        else if (obs == "edge") across = 0;
        else if (obs != "middle") continue;
        const std::string size = std::to_string(w) + " x " + std::to_string(len);
        row(terrain + " " + size + ", " + obs, tall, len, w, {along, across});
        row(terrain + " " + std::to_string(len) + " x " + std::to_string(w) + ", " + obs, wide, w, len, {across, along});
      }
    }
  return 0;
}
