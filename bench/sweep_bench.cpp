// Times the visibility sweep on generated terrains, on 1, 2, 4, ... threads up
// to every hardware thread, against a step-by-step transcription of the walk
// (baseline_sweep.h), and checks that every run gives the same grid.
//
// First, on one thread, the plain transcription against the sweep on its
// portable and its vector walk, and the skipping sweep, all through the
// engine's API.
//
//   harnolt_bench [--sizes 1000,2000,4000] [--reps N] [--max-threads N]
//                 [--baseline-max N]   (largest size the baseline is run on)
//                 [--compare N]        (side of the one-thread comparison, 0: none)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/viewshed.h"
#include "engine/walk_vector.h"
#include "nrutil.h"
#include "support/baseline_sweep.h"

namespace {

std::uint64_t mix(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Flat: every walk reaches its target. Rough: rolling hills with noise, so
// most walks stop on the way.
void make_terrain(int **itab, int n, bool rough) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (!rough) {
        itab[i][j] = 100;
        continue;
      }
      const double hills = 300 * std::sin(i * 0.0071) * std::cos(j * 0.0053) + 40 * std::sin((i + 2 * j) * 0.023);
      itab[i][j] = 1000 + static_cast<int>(hills) + static_cast<int>(mix(static_cast<std::uint64_t>(i) * n + j) % 3);
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<unsigned char> grid_copy(unsigned char **tab, int n) {
  std::vector<unsigned char> g(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i) std::memcpy(&g[static_cast<std::size_t>(i) * n], tab[i], n);
  return g;
}

// The engine's view of a row-pointer grid of 32-bit elevations.
harnolt::TerrainView view_of(int **itab, int n) {
  harnolt::TerrainView v;
  v.row_pointers = reinterpret_cast<const void *const *>(itab);
  v.type = harnolt::CellType::int32;
  v.rows = v.cols = n;
  return v;
}

// One walk sweep through the API; returns the cells handled.
std::uint64_t sweep(const harnolt::Terrain &t, unsigned char **tab, int is, int js, unsigned threads,
                    harnolt::Options::WalkPath path, harnolt::Options::WalkSkip skip) {
  harnolt::Options o;
  o.method = harnolt::Method::walk;
  o.threads = threads;
  o.walk_path = path;
  o.walk_skip = skip;
  harnolt::ResultView out;
  out.row_pointers = tab;
  std::uint64_t handled = 0;
  if (harnolt::viewshed(t, harnolt::Observer{is, js}, o, out, handled) != harnolt::Status::ok) {
    std::fprintf(stderr, "the sweep failed\n");
    std::exit(1);
  }
  return handled;
}

std::vector<int> parse_list(const char *s) {
  std::vector<int> v;
  for (const char *p = s; *p;) {
    v.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return v;
}

// One thread, side by side: handled cells per second of the plain
// transcription and of the sweep on each walk, from the centre and from a
// corner. The skipping sweep leaves out walks that change nothing, so its
// rate is the plain count of handled cells over its time: the work it stands
// in for.
bool compare_walks(int n, int reps) {
  int **itab = imatrice(n, n);
  unsigned char **tab = ucmatrice(n, n);
  if (itab == nullptr || tab == nullptr) return false;
  bool same = true;
  std::printf("one thread, %d x %d\n%-6s %-7s %-9s %10s %14s %10s %8s\n", n, n, "terrain", "from", "sweep", "seconds",
              "handled", "Mcells/s", "x plain");
  for (bool rough : {false, true}) {
    make_terrain(itab, n, rough);
    const harnolt::Terrain terrain(view_of(itab, n));
    for (bool corner : {false, true}) {
      const int is = corner ? 0 : n / 2, js = corner ? 0 : n / 2;
      // The sweeps take turns, repetition after repetition, so that a busy
      // spell of the machine falls on all of them; the best of each counts.
      // 0 plain, 1 portable, 2 vector (when the processor has it), 3 skipping.
      const bool vector = engine::vector_walk_available();
      double best[4] = {1e300, 1e300, 1e300, 1e300};
      std::uint64_t handled[4] = {0, 0, 0, 0};
      std::vector<unsigned char> want;
      for (int r = 0; r < reps; ++r)
        for (int which = 0; which < 4; ++which) {
          if (which == 2 && !vector) continue;
          using Path = harnolt::Options::WalkPath;
          using Skip = harnolt::Options::WalkSkip;
          const Path path = which == 1 ? Path::portable : Path::automatic;
          const Skip skip = which == 3 ? Skip::on : Skip::off;
          const auto t0 = std::chrono::steady_clock::now();
          handled[which] = which == 0 ? baseline::treatment(n, n, is, js, itab, tab) : sweep(terrain, tab, is, js, 1, path, skip);
          best[which] = std::min(best[which], seconds_since(t0));
          if (which == 0 && r == 0) want = grid_copy(tab, n);
          else if (grid_copy(tab, n) != want || (which != 3 && handled[which] != handled[0])) {
            std::printf("MISMATCH: sweep %d differs from the plain one\n", which);
            same = false;
          }
        }
      for (int which = 0; which < 4; ++which) {
        if (which == 2 && !vector) continue;
        const char *name = which == 0 ? "plain" : which == 1 ? "portable" : which == 2 ? "vector" : "skipping";
        std::printf("%-6s %-7s %-9s %10.4f %14llu %10.1f %8.2f\n", rough ? "rough" : "flat", corner ? "corner" : "centre",
                    name, best[which], static_cast<unsigned long long>(handled[which]),
                    handled[0] / best[which] * 1e-6, best[0] / best[which]);
      }
      std::fflush(stdout);
    }
  }
  frimatrice(itab, n);
  frucmatrice(tab, n);
  return same;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<int> sizes = {1000, 2000, 4000};
  int reps = 3, baseline_max = 1000, compare = 2000;
  unsigned max_threads = harnolt::hardware_threads();
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string opt = argv[k];
    if (opt == "--sizes") sizes = parse_list(argv[k + 1]);
    else if (opt == "--reps") reps = std::max(1, std::atoi(argv[k + 1]));
    else if (opt == "--max-threads") max_threads = static_cast<unsigned>(std::max(1, std::atoi(argv[k + 1])));
    else if (opt == "--baseline-max") baseline_max = std::atoi(argv[k + 1]);
    else if (opt == "--compare") compare = std::atoi(argv[k + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  std::vector<unsigned> counts;
  for (unsigned t = 1; t < max_threads; t *= 2) counts.push_back(t);
  counts.push_back(max_threads);

  bool all_same = compare <= 0 || compare_walks(compare, reps);
  std::printf("%-6s %5s %8s %6s %10s %14s %11s %8s\n", "terrain", "size", "walk", "thr", "seconds", "handled",
              "Gcells/s", "speed-up");
  for (int n : sizes) {
    // One repetition of the largest grids is enough: a run takes seconds.
    const int size_reps = n >= 4000 ? 1 : reps;
    struct {
      int i_start, j_start;
      int **itab;
      unsigned char **tab;
    } rs{n / 2, n / 2, imatrice(n, n), ucmatrice(n, n)};
    if (rs.itab == nullptr || rs.tab == nullptr) {
      std::fprintf(stderr, "no memory for %d x %d\n", n, n);
      return 1;
    }
    for (bool rough : {false, true}) {
      const char *name = rough ? "rough" : "flat";
      make_terrain(rs.itab, n, rough);
      const harnolt::Terrain terrain(view_of(rs.itab, n));
      double t1 = 0;
      std::vector<unsigned char> grid1;
      for (unsigned threads : counts) {
        double best = 1e300;
        std::uint64_t handled = 0;
        for (int r = 0; r < size_reps; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          handled = sweep(terrain, rs.tab, rs.i_start, rs.j_start, threads, harnolt::Options::WalkPath::automatic,
                          harnolt::Options::WalkSkip::automatic);
          best = std::min(best, seconds_since(t0));
        }
        if (threads == 1) {
          t1 = best;
          grid1 = grid_copy(rs.tab, n);
        } else if (grid_copy(rs.tab, n) != grid1) {  // a skipping sweep's count varies with the threads
          std::printf("MISMATCH: %s %d on %u threads differs from 1 thread\n", name, n, threads);
          all_same = false;
        }
        std::printf("%-7s %5d %8s %6u %10.4f %14llu %11.3f %8.2f\n", name, n, "fast", threads, best,
                    static_cast<unsigned long long>(handled), handled / best * 1e-9, t1 / best);
        std::fflush(stdout);
      }
      if (n <= baseline_max) {
        double best = 1e300;
        std::uint64_t handled = 0;
        for (int r = 0; r < size_reps; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          handled = baseline::treatment(n, n, rs.i_start, rs.j_start, rs.itab, rs.tab);
          best = std::min(best, seconds_since(t0));
        }
        const bool same = grid_copy(rs.tab, n) == grid1;
        all_same = all_same && same;
        std::printf("%-7s %5d %8s %6u %10.4f %14llu %11.3f   fast 1 thread = %.2f x baseline%s\n", name, n,
                    "baseline", 1u, best, static_cast<unsigned long long>(handled), handled / best * 1e-9, best / t1,
                    same ? ", same grid" : ", GRID DIFFERS");
        std::fflush(stdout);
      }
    }
    frimatrice(rs.itab, n);
    frucmatrice(rs.tab, n);
  }
  std::printf(all_same ? "all grids identical\n" : "GRIDS DIFFER\n");
  return all_same ? 0 : 1;
}
