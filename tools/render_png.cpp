// render_png: draws a result over its DEM as a PNG picture.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "raster_io.h"
#include "render.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: render_png [--scale N] [--observer ROW COL] DEM.raw RESULT.raw OUT.png\n"
               "  DEM.raw     NAME_m2.raw (16-bit cells) or NAME_m4.raw (32-bit), descriptor NAME_m2.txt beside it\n"
               "  RESULT.raw  NAME_harnolt.raw, descriptor NAME_harnolt.txt beside it\n"
               "  --scale N   each cell becomes N x N pixels (1 to %d, default 1)\n"
               "  --observer  mark this cell instead of the one in the result descriptor\n",
               tools::kMaxScale);
}

bool parse_int(const char *s, int &out) {
  char *end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // The range test matters where long is wider than int: 3000000000 parses as a long there but
  // would not survive the cast.
  if (end == s || *end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int scale = 1, obs_row = 0, obs_col = 0;
  bool obs_given = false;
  std::string pos[3];
  int npos = 0;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--scale") {
      // Only the syntax is checked here; render rejects a scale outside its range.
      if (k + 1 >= argc || !parse_int(argv[++k], scale)) {
        std::fprintf(stderr, "render_png: --scale needs a whole number\n");
        return 2;
      }
    } else if (a == "--observer") {
      // Both values are taken directly, so "-1" is read as a number and not as an option; render
      // then refuses it as outside the DEM.
      if (k + 2 >= argc || !parse_int(argv[k + 1], obs_row) || !parse_int(argv[k + 2], obs_col)) {
        std::fprintf(stderr, "render_png: --observer needs a row and a column\n");
        return 2;
      }
      k += 2;
      // A separate flag is needed because row 0, column 0 is a real cell and cannot stand for "not
      // given".
      obs_given = true;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if ((!a.empty() && a[0] == '-') || npos == 3) {
      // Unknown options and a fourth positional argument end here, which also keeps npos within
      // the array.
      usage();
      return 2;
    } else {
      pos[npos++] = a;
    }
  }
  if (npos != 3) {
    usage();
    return 2;
  }

  try {
    const tools::Dem dem = tools::read_dem(pos[0]);
    const tools::Result res = tools::read_result(pos[1]);
    // The command line wins over the descriptor, so a result without an observation cell can still
    // be drawn.
    if (!obs_given) {
      if (!res.has_observer)
        throw tools::ToolError("the result descriptor " + tools::descriptor_path(pos[1]) +
                               " names no observation cell; give one with --observer ROW COL");
      obs_row = res.obs_row;
      obs_col = res.obs_col;
    }
    // Mismatched grids, a cell outside the DEM or a bad scale throw here, before the output file
    // is touched.
    const tools::Image img = tools::render(dem, res, obs_row, obs_col, scale);
    tools::write_png(img, pos[2]);
    std::printf("wrote %s (%d x %d pixels)\n", pos[2].c_str(), img.width, img.height);
  } catch (const tools::ToolError &e) {
    // Status 1 means the files or values could not be used; 2 is kept for command-line mistakes.
    std::fprintf(stderr, "render_png: %s\n", e.what());
    return 1;
  }
  return 0;
}
