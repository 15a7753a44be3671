// The phases of one run, timed in-process: the grids allocated, the DEM
// loaded (read and widened), the sweep, the result saved (background, write,
// sync). The calls are the dialogue's own, without the dialogue.
//
//   harnolt_phases FOLDER NAME ROW COL [THREADS]
//     FOLDER ends with '/', holds NAME_m2.raw and NAME_m2.txt; the result is
//     written beside them as NAME-phases_harnolt.raw. Prints one line:
//     allocate, load, sweep and save in seconds, then the handled cells.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/viewshed.h"
#include "setup/run_state.h"
#include "setup/setup.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool ok(const Status &s, const char *what) {
  if (s.ok()) return true;
  std::fprintf(stderr, "harnolt_phases: %s failed\n", what);
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: harnolt_phases FOLDER NAME ROW COL [THREADS [off|on|auto]]\n");
    return 2;
  }
  const std::string folder = argv[1], name = argv[2];
  RunState rs;
  rs.idiom = 3;
  rs.itype = 0;
  rs.i_start = std::atoi(argv[3]);
  rs.j_start = std::atoi(argv[4]);
  const unsigned threads = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : harnolt::hardware_threads();
  const std::string skip_word = argc > 6 ? argv[6] : "auto";
  using Skip = harnolt::Options::WalkSkip;
  const Skip skip = skip_word == "on" ? Skip::on : skip_word == "off" ? Skip::off : Skip::automatic;
  name_dem_files(rs, folder, name);
  if (!ok(open_dem_raster(rs), "opening the DEM")) return 1;
  bool found = false;
  if (!ok(read_dem_descriptor(rs, found), "reading the descriptor")) return 1;
  if (!found) {
    std::fprintf(stderr, "harnolt_phases: no descriptor\n");
    return 1;
  }
  if (!ok(create_result_files(rs, folder, name + "-phases"), "creating the result")) return 1;

  auto t0 = std::chrono::steady_clock::now();
  if (!ok(allocate_grids(rs), "allocating")) return 1;
  const double t_alloc = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  if (!ok(load_dem(rs), "loading")) return 1;
  const double t_load = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  // The sweep as the dialogue runs it, through the engine's API.
  harnolt::TerrainView view;
  view.row_pointers = reinterpret_cast<const void *const *>(rs.itab);
  view.type = harnolt::CellType::int32;
  view.rows = rs.nb_lig;
  view.cols = rs.nb_col;
  harnolt::Options opt;
  opt.method = harnolt::Method::walk;
  opt.threads = threads;
  opt.walk_skip = skip;
  opt.final_rows = [&rs](std::int64_t top, std::int64_t bottom) {
    write_final_rows(rs, static_cast<int>(top), static_cast<int>(bottom));
  };
  harnolt::ResultView out;
  out.row_pointers = rs.tab;
  std::uint64_t handled = 0;
  {
    const harnolt::Terrain terrain(view);
    if (harnolt::viewshed(terrain, {rs.i_start, rs.j_start}, opt, out, handled) != harnolt::Status::ok) {
      std::fprintf(stderr, "harnolt_phases: the sweep failed\n");
      return 1;
    }
  }
  const double t_sweep = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  if (!ok(write_result(rs, "phases\n"), "saving")) return 1;
  const double t_save = seconds_since(t0);
  std::printf("%.3f %.3f %.3f %.3f %llu\n", t_alloc, t_load, t_sweep, t_save, static_cast<unsigned long long>(handled));
  return 0;
}
