// Sees over a wall through the installed engine: the wall's top and the cell
// before it are visible, the cell behind it is not. Exits 0 when all holds.
#include <harnolt/viewshed.h>

#include <cstdio>
#include <cstring>
#include <vector>

// The engine's options must win over this project's -ffast-math.
#ifdef __FAST_MATH__
#error "harnolt::engine did not bring -fno-fast-math"
#endif

int main() {
  // 3 rows of 5 cells, 10 m each; the wall stands across column 2.
  //   0   0 100   0   0
  //   0   0 100   0   0     observer at row 1, column 0, 2 m above the ground
  //   0   0 100   0   0
  const int rows = 3, cols = 5;
  std::vector<std::int32_t> dem(rows * cols, 0);
  for (int r = 0; r < rows; ++r) dem[r * cols + 2] = 100;

  harnolt::TerrainView view;
  view.cells = dem.data();
  view.type = harnolt::CellType::int32;
  view.rows = rows;
  view.cols = cols;
  view.pixel_width = view.pixel_height = 10;
  harnolt::Terrain terrain(view);
  harnolt::Options options;
  options.method = harnolt::Method::line_of_sight;
  options.threads = 2;
  std::vector<unsigned char> seen(rows * cols, 99);
  const harnolt::Status s = harnolt::viewshed(terrain, harnolt::Observer{1, 0, 2.0}, options, {seen.data()});

  int bad = 0;
  if (std::strcmp(harnolt::version(), PACKAGE_VERSION) != 0) {
    std::fprintf(stderr, "the library says version %s, the package %s\n", harnolt::version(), PACKAGE_VERSION);
    ++bad;
  }
  if (s != harnolt::Status::ok) {
    std::fprintf(stderr, "viewshed: %s\n", harnolt::status_text(s));
    return 1;
  }
  const struct {
    int row, col;
    unsigned char want;
  } cells[] = {{1, 1, harnolt::visible}, {1, 2, harnolt::visible}, {1, 3, harnolt::invisible}, {1, 4, harnolt::invisible}};
  for (const auto &c : cells)
    if (seen[c.row * cols + c.col] != c.want) {
      std::fprintf(stderr, "cell %d,%d: %d, not %d\n", c.row, c.col, seen[c.row * cols + c.col], c.want);
      ++bad;
    }
  return bad == 0 ? 0 : 1;
}
