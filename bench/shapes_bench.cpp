// Terrains whose shape is hard for the shortcuts, timed through the API
// beside an ordinary terrain of as many cells: the walk on flat strips 4
// cells wide and wider ones of as many cells, 8 to 64 across (every walk
// reaches its target, every block spans the width)
// against a flat 2000 x 2000 square, and the line of sight on a perfect
// plane seen from its surface (every crossing a tie) and in a bowl seen
// from its rim, against rough terrain of the same size.
//
//   harnolt_shapes_bench [--threads N] [--strip 1000000] [--size 2000] [--walk] [--los] [--repeat 3] [--only NAME]
//
// --walk: the walk's rows only; --los: the line of sight's only. --repeat:
// the best of that many calls; --only: the line of sight's case of that
// name alone (rough, plane, bowl), for instruction counts. With --threads 1 each case runs once a
// count. Strips are written columns x rows.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/viewshed.h"
#include "fractal.h"

namespace {

int repeat = 3;
std::string only;
std::uint64_t grid_hash = 0;  // of the last call's verdicts, to hold builds to the same grids

// Best of repeat calls, in seconds.
double time_one(const std::vector<float> &z, std::int64_t rows, std::int64_t cols, harnolt::Observer eye,
                harnolt::Method m, unsigned threads) {
  harnolt::TerrainView v;
  v.cells = z.data();
  v.type = harnolt::CellType::float32;
  v.rows = rows;
  v.cols = cols;
  std::vector<unsigned char> out(z.size());
  double best = 1e300;
  for (int k = 0; k < repeat; ++k) {
    const harnolt::Terrain t(v);
    harnolt::Options o;
    o.method = m;
    o.threads = threads;
    o.curvature = 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (harnolt::viewshed(t, eye, o, {out.data()}) != harnolt::Status::ok) std::exit(1);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  grid_hash = 1469598103934665603ull;
  for (const unsigned char b : out) grid_hash = (grid_hash ^ b) * 1099511628211ull;
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned threads = harnolt::hardware_threads();
  std::int64_t strip = 1000000, n = 2000;
  bool walk_only = false, los_only = false;
  for (int k = 1; k < argc; k += 2) {
    const std::string opt = argv[k];
    if (opt == "--walk" || opt == "--los") {
      (opt == "--walk" ? walk_only : los_only) = true;
      --k;
    } else if (k + 1 == argc) {
      std::fprintf(stderr, "option %s needs a value\n", opt.c_str());
      return 2;
    } else if (opt == "--threads") threads = static_cast<unsigned>(std::max(1, std::atoi(argv[k + 1])));
    else if (opt == "--strip") strip = std::max(16, std::atoi(argv[k + 1]));
    else if (opt == "--size") n = std::max(16, std::atoi(argv[k + 1]));
    else if (opt == "--only") only = argv[k + 1];
    else if (opt == "--repeat") repeat = std::max(1, std::atoi(argv[k + 1]));
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  std::printf("%u threads of %u; best of %d; flat earth\n", threads, harnolt::hardware_threads(), repeat);
  // The ratios: to the first case of each group (rough terrain), at all threads and at one.
  std::printf("%-44s %10s %10s %8s %8s  %s\n", "case", "seconds", "1 thread", "x first", "x first1", "grid");
  const auto row = [&](const char *what, const std::vector<float> &z, std::int64_t rows, std::int64_t cols,
                       harnolt::Observer eye, harnolt::Method m, double *ref) {
    if (!only.empty() && std::string(what).find(", " + only + ",") == std::string::npos) return;
    const double all = time_one(z, rows, cols, eye, m, threads), one = threads == 1 ? all : time_one(z, rows, cols, eye, m, 1);
    if (ref[0] == 0) ref[0] = all, ref[1] = one;
    std::printf("%-44s %10.3f %10.3f %8.2f %8.2f  %016llx\n", what, all, one, all / ref[0], one / ref[1],
                static_cast<unsigned long long>(grid_hash));
    std::fflush(stdout);
  };
  // The strips against rough terrain of about as many cells as 2000 x 2000,
  // the yardstick the walk is held to; the flat square beside it.
  double ref[2] = {0, 0};
  const std::vector<float> rough = bench::fractal(n, 7);
  if (!los_only) {
    row("walk, rough square, centre", rough, n, n, {n / 2, n / 2}, harnolt::Method::walk, ref);
    const std::vector<float> square(static_cast<std::size_t>(n * n), 100.0f);
    row("walk, flat square, centre", square, n, n, {n / 2, n / 2}, harnolt::Method::walk, ref);
    for (std::int64_t len : {strip / 10, strip / 4, strip}) {
      const std::vector<float> z(static_cast<std::size_t>(len * 4), 100.0f);
      // 4 columns by len rows, then len columns by 4 rows.
      std::string what = "walk, flat strip 4 x " + std::to_string(len) + ", middle";
      row(what.c_str(), z, len, 4, {len / 2, 2}, harnolt::Method::walk, ref);
      what = "walk, flat strip " + std::to_string(len) + " x 4, middle";
      row(what.c_str(), z, 4, len, {2, len / 2}, harnolt::Method::walk, ref);
  }
  // Wider strips of as many cells as 4 x strip: 8 x strip / 2 up to 64 x strip / 16.
  for (std::int64_t w : {8, 16, 32, 64}) {
    const std::int64_t len = 4 * strip / w;
    const std::vector<float> z(static_cast<std::size_t>(len * w), 100.0f);
    std::string what = "walk, flat strip " + std::to_string(w) + " x " + std::to_string(len) + ", middle";
    row(what.c_str(), z, len, w, {len / 2, w / 2}, harnolt::Method::walk, ref);
    what = "walk, flat strip " + std::to_string(len) + " x " + std::to_string(w) + ", middle";
    row(what.c_str(), z, w, len, {w / 2, len / 2}, harnolt::Method::walk, ref);
  }
  }
  if (walk_only) return 0;
  ref[0] = ref[1] = 0;
  row("line of sight, rough, centre, eye 0", rough, n, n, {n / 2, n / 2}, harnolt::Method::line_of_sight, ref);
  std::vector<float> plane(static_cast<std::size_t>(n * n)), bowl(plane.size());
  for (std::int64_t r = 0; r < n; ++r)
    for (std::int64_t c = 0; c < n; ++c) {
      const double dr = static_cast<double>(r) - n / 2.0, dc = static_cast<double>(c) - n / 2.0;
      plane[static_cast<std::size_t>(r * n + c)] = static_cast<float>(100 + 0.3 * r + 0.2 * c);
      bowl[static_cast<std::size_t>(r * n + c)] = static_cast<float>(100 + 0.0005 * (dr * dr + dc * dc));
    }
  row("line of sight, plane, centre, eye 0", plane, n, n, {n / 2, n / 2}, harnolt::Method::line_of_sight, ref);
  row("line of sight, bowl, from the rim, eye 0", bowl, n, n, {0, n / 2}, harnolt::Method::line_of_sight, ref);
  return 0;
}
