// The line-of-sight method: hand-checked grids for the plain reference and
// the engine, then seeded terrains on which the engine's shortcuts must give
// the reference's verdicts and the same grid on every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/los.h"
#include "engine/los_probe.h"
#include "engine/viewshed.h"
#include "support/dem_text.h"
#include "support/los_fan_check.h"
#include "support/los_reference.h"

namespace {

// 'O' the observer, 'v' visible, '.' hidden, 'o' out of range, 'n' nodata.
std::vector<std::string> draw(const std::vector<unsigned char> &v, std::int64_t rows, std::int64_t cols,
                              std::int64_t r0, std::int64_t c0) {
  std::vector<std::string> out;
  for (std::int64_t r = 0; r < rows; ++r) {
    std::string line;
    for (std::int64_t c = 0; c < cols; ++c) {
      const unsigned char x = v[static_cast<std::size_t>(r * cols + c)];
      if (c > 0) line += ' ';
      line += r == r0 && c == c0 && x == engine::kVisible ? 'O' : "v.on"[x == engine::kVisible ? 0 : x == engine::kInvisible ? 1 : x == engine::kOutOfRange ? 2 : 3];
    }
    out.push_back(line);
  }
  return out;
}

// The engine through its public API, with the reference's options.
std::vector<unsigned char> run_engine(const Dem &d, std::int64_t r0, std::int64_t c0, engine::LosOptions opt,
                                      unsigned threads) {
  harnolt::TerrainView v;
  v.cells = d.z.data();
  v.type = harnolt::CellType::float32;
  v.rows = d.rows;
  v.cols = d.cols;
  v.pixel_width = opt.pixel_width;
  v.pixel_height = opt.pixel_height;
  const harnolt::Terrain t(v);
  harnolt::Options o;
  o.curvature = opt.curvature;
  o.max_distance = std::max(0.0, opt.max_distance);
  o.threads = threads;
  std::vector<unsigned char> out(d.z.size(), 255);
  EXPECT_EQ(harnolt::viewshed(t, {r0, c0, opt.observer_height, opt.target_height}, o, {out.data()}), harnolt::Status::ok);
  return out;
}

engine::LosOptions flat_earth() {
  engine::LosOptions o;
  o.curvature = 0;
  return o;
}

engine::LosOptions with(engine::LosOptions o, double oh, double th, double pw = 1, double ph = 1, double maxd = 0) {
  o.observer_height = oh;
  o.target_height = th;
  o.pixel_width = pw;
  o.pixel_height = ph;
  o.max_distance = maxd;
  return o;
}

engine::LosOptions curved(double oh, double pw, double ph) {
  engine::LosOptions o;
  o.observer_height = oh;
  o.pixel_width = pw;
  o.pixel_height = ph;
  return o;
}

std::vector<std::string> flat_row(int n, bool vertical) {
  std::vector<std::string> g;
  std::string line;
  for (int k = 0; k < n; ++k) line += k ? " 0" : "0";
  if (!vertical) return {line};
  for (int k = 0; k < n; ++k) g.push_back("0");
  return g;
}

std::vector<std::string> split_row(const std::string &s, bool vertical) {
  if (!vertical) return {s};
  std::vector<std::string> g;
  std::istringstream in(s);
  for (std::string tok; in >> tok;) g.push_back(tok);
  return g;
}

struct Case {
  const char *what;
  std::vector<std::string> grid;
  std::int64_t r0, c0;
  engine::LosOptions opt;
  std::vector<std::string> want;
};

const std::vector<Case> &cases() {
  // 1000 m cells on flat ground, eye 10 m up: with refraction the horizon
  // lies near sqrt(2 R 10 / 0.85714) = 12.2 km, so the 13th cell on is hidden.
  const std::string far_seen = "O v v v v v v v v v v v v . . . . . . .";
  const std::string all_seen = "O v v v v v v v v v v v v v v v v v v v";
  static const std::vector<Case> table = {
      {"A wall of 5 hides the ground behind it from an eye at 1, but not a peak of 10 above its top.",
       {"0 0 0 5 0 0 10",  //
        "0 0 0 5 0 0 0",   //
        "0 0 0 5 0 0 0"},
       1, 0, with(flat_earth(), 1, 0),
       {"v v v v . . v",  //
        "O v v v . . .",  //
        "v v v v . . ."}},
      {"A target of 4 whose line just grazes the crest of 2 halfway is seen; the ground behind the crest is not.",
       {"0 0 2 0 4"}, 0, 0, flat_earth(), {"O v v . v"}},
      {"Behind a crest of 3 the ground is hidden from an eye on the ground...",
       {"0 0 3 0 0"}, 0, 0, flat_earth(), {"O v v . ."}},
      {"...an eye 10 up sees over it...", {"0 0 3 0 0"}, 0, 0, with(flat_earth(), 10, 0), {"O v v v v"}},
      {"...and targets 5 up rise above it where the crest is far enough behind them.",
       {"0 0 3 0 0"}, 0, 0, with(flat_earth(), 0, 5), {"O v v v ."}},
      {"Curvature hides far flat ground along a row of 1000 m wide cells.", flat_row(20, false), 0, 0, curved(10, 1000, 1), {far_seen}},
      {"The same down a column of 1000 m high cells (the width is 1 m and does not count).",
       flat_row(20, true), 0, 0, curved(10, 1, 1000), split_row(far_seen, true)},
      {"Along a column of 1 m high cells the same flat ground is all seen.", flat_row(20, true), 0, 0,
       curved(10, 1000, 1), split_row(all_seen, true)},
      {"With curvature 0 the far flat ground is seen.", flat_row(20, false), 0, 0, with(flat_earth(), 10, 0, 1000, 1),
       {all_seen}},
      {"Within 1.5 m of the observer: the eight neighbours, nothing farther.",
       {"0 0 0 0 0", "0 0 0 0 0", "0 0 0 0 0", "0 0 0 0 0", "0 0 0 0 0"}, 2, 2, with(flat_earth(), 0, 0, 1, 1, 1.5),
       {"o o o o o",  //
        "o v v v o",  //
        "o v O v o",  //
        "o v v v o",  //
        "o o o o o"}},
      {"Cells 10 m wide and 30 m high within 45 m: four columns on the observer's row, three on the next.",
       {"0 0 0 0 0 0 0 0 0", "0 0 0 0 0 0 0 0 0", "0 0 0 0 0 0 0 0 0", "0 0 0 0 0 0 0 0 0", "0 0 0 0 0 0 0 0 0"},
       2, 4, with(flat_earth(), 0, 0, 10, 30, 45),
       {"o o o o o o o o o",  //
        "o v v v v v v v o",  //
        "v v v v O v v v v",  //
        "o v v v v v v v o",  //
        "o o o o o o o o o"}},
      {"A lone cell: the observer sees itself.", {"7"}, 0, 0, curved(2, 30, 30), {"O"}},
      {"A crossing with a nodata end is skipped, as nodata never blocks: the lines to (0,3) and (0,4) cross between "
       "the nodata cell and 5 and are seen; the 5 still hides what lies behind it on rows 1 and 2; a nodata target "
       "has no verdict.",
       {"0 0 * 0 0",  //
        "0 0 5 0 8",  //
        "0 0 0 0 0"},
       1, 0, flat_earth(),
       {"v v n v v",  //
        "O v v . .",  //
        "v v v . ."}},
  };
  return table;
}

TEST(LosCases, ReferenceAndEngineOnHandCheckedGrids) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.what);
    const Dem d = parse(c.grid);
    const std::vector<unsigned char> ref = los_reference::viewshed(d.z.data(), d.rows, d.cols, c.r0, c.c0, c.opt);
    EXPECT_EQ(draw(ref, d.rows, d.cols, c.r0, c.c0), c.want);
    for (unsigned threads : {1u, 3u}) EXPECT_EQ(run_engine(d, c.r0, c.c0, c.opt, threads), ref);
  }
}

// Value noise summed over octaves: ridges and valleys on every scale. Steps
// of 1 m when quantised, so that many crossings tie exactly.
Dem fractal(std::int64_t rows, std::int64_t cols, std::uint64_t seed, double relief, bool quantised) {
  Dem d{rows, cols, std::vector<float>(static_cast<std::size_t>(rows * cols))};
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) {
      const double h = value_noise(seed, relief, 32, r, c);
      d.at(r, c) = static_cast<float>(quantised ? std::round(h) : 500 + h);
    }
  return d;
}

Dem noise(std::int64_t rows, std::int64_t cols, std::uint64_t seed, int spread) {
  Dem d{rows, cols, std::vector<float>(static_cast<std::size_t>(rows * cols))};
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<int> h(0, spread);
  for (float &v : d.z) v = static_cast<float>(h(gen));
  return d;
}

void sprinkle_nodata(Dem &d, std::uint64_t seed, double share, std::int64_t keep_r, std::int64_t keep_c) {
  std::mt19937_64 gen(seed);
  std::bernoulli_distribution hole(share);
  for (std::int64_t r = 0; r < d.rows; ++r)
    for (std::int64_t c = 0; c < d.cols; ++c)
      if ((r != keep_r || c != keep_c) && hole(gen)) d.at(r, c) = NAN;
}

// Observers in the four corners, on each edge, inside, on the summit and in
// the pit.
std::vector<std::pair<std::int64_t, std::int64_t>> observers(const Dem &d) {
  const std::int64_t R = d.rows - 1, C = d.cols - 1;
  std::vector<std::pair<std::int64_t, std::int64_t>> v = {{0, 0},     {0, C},     {R, 0},     {R, C},
                                                          {0, C / 3}, {R, C / 2}, {R / 3, 0}, {R / 2, C},
                                                          {R / 2, C / 2}, {R / 3, 2 * C / 3}};
  std::size_t hi = 0, lo = 0;
  for (std::size_t k = 0; k < d.z.size(); ++k) {
    if (std::isnan(d.z[k])) continue;
    if (std::isnan(d.z[hi]) || d.z[k] > d.z[hi]) hi = k;
    if (std::isnan(d.z[lo]) || d.z[k] < d.z[lo]) lo = k;
  }
  v.push_back({static_cast<std::int64_t>(hi) / d.cols, static_cast<std::int64_t>(hi) % d.cols});
  v.push_back({static_cast<std::int64_t>(lo) / d.cols, static_cast<std::int64_t>(lo) % d.cols});
  return v;
}

// The engine's grid against the reference's, cell by cell; a difference is
// only allowed on a near-tie. Returns the number of near-tie differences.
int expect_matches_reference(const Dem &d, std::int64_t r0, std::int64_t c0, const engine::LosOptions &opt,
                             const std::vector<unsigned char> &got) {
  const los_reference::Grid g{d.z.data(), d.rows, d.cols};
  int ties = 0, bad = 0;
  for (std::int64_t r = 0; r < d.rows; ++r)
    for (std::int64_t c = 0; c < d.cols; ++c) {
      const los_reference::Target t = los_reference::check(g, r0, c0, opt, r, c);
      const unsigned char v = got[static_cast<std::size_t>(r * d.cols + c)];
      if (v == t.verdict) continue;
      if (los_reference::near_tie(t) && (v == engine::kVisible || v == engine::kInvisible)) {
        ++ties;
        continue;
      }
      if (++bad <= 5)
        ADD_FAILURE() << "cell (" << r << "," << c << "): engine " << int(v) << ", reference " << int(t.verdict)
                      << ", margin " << t.margin;
    }
  return ties;
}

struct Setting {
  const char *name;
  engine::LosOptions opt;
  double nodata;  // share of cells without elevation
};

std::vector<Setting> settings() {
  engine::LosOptions plain = flat_earth();
  engine::LosOptions tower = curved(2, 30, 30);
  engine::LosOptions wide = curved(10, 250, 400);
  wide.target_height = 1.5;
  engine::LosOptions ranged = with(flat_earth(), 3, 1, 2, 1, 70);
  return {{"bare", plain, 0},
          {"eye 2, curvature, 30 m", tower, 0},
          {"heights, curvature, 250 x 400 m", wide, 0},
          {"heights, 2 x 1 m, max distance", ranged, 0},
          {"curvature and nodata", tower, 0.07}};
}

TEST(LosRandom, EngineEqualsReferenceOnSeededTerrains) {
  const struct {
    std::int64_t rows, cols;
    int kind;  // 0 fractal, 1 quantised fractal, 2 noise
  } terrains[] = {{37, 53, 0}, {61, 29, 1}, {45, 45, 2}, {1, 71, 0}, {67, 1, 1}, {2, 33, 2}, {97, 83, 0}};
  std::uint64_t seed = 7;
  int ties = 0;
  for (const auto &t : terrains)
    for (const Setting &s : settings()) {
      Dem d = t.kind == 2 ? noise(t.rows, t.cols, ++seed, 30) : fractal(t.rows, t.cols, ++seed, 80, t.kind == 1);
      for (const auto &[r0, c0] : observers(d)) {
        SCOPED_TRACE(testing::Message() << t.rows << "x" << t.cols << " kind " << t.kind << ", " << s.name << ", from ("
                                        << r0 << "," << c0 << ")");
        Dem dd = d;
        if (s.nodata > 0) sprinkle_nodata(dd, seed * 31 + static_cast<std::uint64_t>(r0 * 1000 + c0), s.nodata, r0, c0);
        if (std::isnan(dd.at(r0, c0))) continue;
        ties += expect_matches_reference(dd, r0, c0, s.opt, run_engine(dd, r0, c0, s.opt, 1));
      }
    }
  // The engine computes each crossing it checks as the reference does.
  EXPECT_EQ(ties, 0);
}

// Long lines over rough ground at a larger scale, where the pyramid's upper
// levels decide most runs.
TEST(LosRandom, EngineEqualsReferenceOverLongLines) {
  Dem d = fractal(211, 187, 99, 300, false);
  engine::LosOptions opt = curved(2, 90, 90);
  for (const auto &[r0, c0] : observers(d)) {
    SCOPED_TRACE(testing::Message() << "from (" << r0 << "," << c0 << ")");
    EXPECT_EQ(expect_matches_reference(d, r0, c0, opt, run_engine(d, r0, c0, opt, 4)), 0);
  }
}

// The cells read in the view's own type, with a row stride and nodata by
// the view's value, on 1, 2, 3 and 8 threads, against the reference on the
// same elevations in doubles: 16-bit unsigned and signed, 32-bit integers
// far beyond 2^24 (which no float holds: the block maxima must still bound
// them), and floats whose nodata value is a number. Every type also takes
// some NaN-free cells equal to a nodata value it cannot hold, which are
// then plain elevations.
TEST(LosRandom, CellsReadInTheirOwnTypeEqualReference) {
  struct Doubles {
    std::vector<double> cells;
    std::int64_t rows, cols;
    double z(std::int64_t r, std::int64_t c) const { return cells[static_cast<std::size_t>(r * cols + c)]; }
  };
  const std::int64_t rows = 53, cols = 61, stride = 67;
  const struct {
    harnolt::CellType type;
    const char *name;
    double offset;  // added to the quantised heights
    bool has_nodata;
    double nodata;
  } kinds[] = {{harnolt::CellType::uint16, "uint16", 0, true, 65535},
               {harnolt::CellType::int16, "int16", -300, true, -32768},
               {harnolt::CellType::int32, "int32 beyond 2^24", 67108864 + 3, true, -9999},
               {harnolt::CellType::int32, "int32, nodata no cell can hold", 1000, true, 0.5},
               {harnolt::CellType::float32, "float32", 0.25, true, -9999}};
  engine::LosOptions tower = curved(2, 30, 30), wide = curved(10, 250, 400);
  wide.target_height = 1.5;
  const engine::LosOptions settings[] = {tower, wide, with(flat_earth(), 3, 1, 2, 1, 70)};
  const unsigned threads[] = {1, 2, 3, 8};
  std::uint64_t seed = 400;
  int ties = 0, turn = 0;
  for (const auto &k : kinds) {
    Dem base = fractal(rows, cols, ++seed, 80, true);
    std::mt19937_64 gen(seed);
    std::bernoulli_distribution hole(0.07);
    // The cells in their type at a stride, and the same elevations in doubles.
    std::vector<std::uint16_t> u16(static_cast<std::size_t>(rows * stride));
    std::vector<std::int16_t> i16(u16.size());
    std::vector<std::int32_t> i32(u16.size());
    std::vector<float> f32(u16.size());
    Doubles ref{std::vector<double>(static_cast<std::size_t>(rows * cols)), rows, cols};
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < cols; ++c) {
        const bool none = hole(gen) && k.nodata != 0.5;
        const double z = none ? k.nodata : base.at(r, c) + k.offset;
        const std::size_t at = static_cast<std::size_t>(r * stride + c);
        u16[at] = static_cast<std::uint16_t>(z);
        i16[at] = static_cast<std::int16_t>(z);
        i32[at] = static_cast<std::int32_t>(z);
        f32[at] = static_cast<float>(z);
        ref.cells[static_cast<std::size_t>(r * cols + c)] = none ? NAN : z;
      }
    harnolt::TerrainView v;
    v.type = k.type;
    v.cells = k.type == harnolt::CellType::uint16  ? static_cast<const void *>(u16.data())
              : k.type == harnolt::CellType::int16 ? static_cast<const void *>(i16.data())
              : k.type == harnolt::CellType::int32 ? static_cast<const void *>(i32.data())
                                                   : static_cast<const void *>(f32.data());
    v.rows = rows;
    v.cols = cols;
    v.row_stride = stride;
    v.has_nodata = k.has_nodata;
    v.nodata = k.nodata;
    for (const engine::LosOptions &opt : settings) {
      v.pixel_width = opt.pixel_width;
      v.pixel_height = opt.pixel_height;
      const harnolt::Terrain t(v);
      Dem shape{rows, cols, std::vector<float>(static_cast<std::size_t>(rows * cols))};
      for (std::size_t i = 0; i < shape.z.size(); ++i) shape.z[i] = static_cast<float>(ref.cells[i]);
      for (const auto &[r0, c0] : observers(shape)) {
        if (std::isnan(ref.z(r0, c0))) continue;
        SCOPED_TRACE(testing::Message() << k.name << ", pixel " << opt.pixel_width << " x " << opt.pixel_height
                                        << ", from (" << r0 << "," << c0 << ")");
        harnolt::Options o;
        o.curvature = opt.curvature;
        o.max_distance = std::max(0.0, opt.max_distance);
        o.threads = threads[turn++ % 4];
        std::vector<unsigned char> out(static_cast<std::size_t>(rows * cols), 255);
        ASSERT_EQ(harnolt::viewshed(t, {r0, c0, opt.observer_height, opt.target_height}, o, {out.data()}),
                  harnolt::Status::ok);
        int bad = 0;
        for (std::int64_t r = 0; r < rows; ++r)
          for (std::int64_t c = 0; c < cols; ++c) {
            const los_reference::Target want = los_reference::check(ref, r0, c0, opt, r, c);
            const unsigned char got = out[static_cast<std::size_t>(r * cols + c)];
            if (got == want.verdict) continue;
            if (los_reference::near_tie(want)) ++ties;
            if (++bad <= 5)
              ADD_FAILURE() << "cell (" << r << "," << c << "): engine " << int(got) << ", reference "
                            << int(want.verdict) << ", margin " << want.margin;
          }
      }
    }
  }
  EXPECT_EQ(ties, 0);
}

// Smooth ground, where the fan bounds lie close to each line's own crest and
// decide most targets: a bowl seen from its rim, a dome, a saddle, a tilted
// plane with ripples, a bowl in steps of 1 m (crossings tie exactly), with
// every setting above. The larger bowls, seen from a corner and the rim,
// reach fan levels that keep their bounds every few positions only, and the
// long rippled strip levels whose pairs span 4 and 8 lines of their fan, cut
// to the strip's width; on flat ground 40 x 700, one pillar 300 cells out
// hides a thin wedge that a level of pairs of 2 lines must take from the
// right parent, and on 24 x 1800 one pillar 771 cells out hides the lines
// that cross its row just past it, which the pairs of 2 lines there see
// only through their minor crossings; a long bowl 30 x 1500 seen from its
// ends, where the fan bound is kept every 4 and 8 positions and found
// only there, crossing by crossing back from the target, and flat ground of
// 30 x 2400 with pillars of 5 m on one cell in 97, each hiding the few
// cells just behind it from afar. Thread counts vary from run to run; every verdict
// must be the reference's.
TEST(LosRandom, EngineEqualsReferenceOnSmoothShapes) {
  const auto shape = [](int kind, std::int64_t rows, std::int64_t cols) {
    Dem d{rows, cols, std::vector<float>(static_cast<std::size_t>(rows * cols))};
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < cols; ++c) {
        const double y = static_cast<double>(r) - static_cast<double>(rows) / 2, x = static_cast<double>(c) - static_cast<double>(cols) / 2;
        const double rr = static_cast<double>(r), cc = static_cast<double>(c);
        const double z = kind == 0   ? 100 + 0.02 * (x * x + y * y)
                         : kind == 1 ? 400 - 0.03 * (x * x + y * y)
                         : kind == 2 ? 200 + 0.01 * (y * y - x * x)
                         : kind == 3 ? 100 + 0.3 * rr + 0.2 * cc + 3 * std::sin(rr / 7) * std::cos(cc / 11)
                         : kind == 4 ? std::round(100 + 0.02 * (x * x + y * y))
                         : kind == 5 ? (r == rows / 2 && c == cols * 3 / 7 ? 60 : 0)
                                     : ((r * 7919 + c * 104729) % 97 == 0 ? 5 : 0);
        d.at(r, c) = static_cast<float>(z);
      }
    return d;
  };
  const struct {
    int kind;
    std::int64_t rows, cols;
    bool every_setting;
  } grounds[] = {{0, 101, 117, true}, {1, 101, 117, true}, {2, 101, 117, true}, {3, 101, 117, true},
                 {4, 101, 117, true}, {0, 140, 300, false}, {4, 300, 140, false}, {3, 24, 2100, false}, {5, 40, 700, false},
                 {5, 24, 1800, false}, {0, 30, 1500, false},
                 {6, 30, 2400, false}};
  const unsigned thread_counts[] = {1, 2, 3, 8};
  std::size_t run = 0;
  int ties = 0;
  for (const auto &g : grounds) {
    const Dem d = shape(g.kind, g.rows, g.cols);
    const std::int64_t R = d.rows - 1, C = d.cols - 1;
    std::vector<std::pair<std::int64_t, std::int64_t>> eyes = {{0, C / 2}, {R, 0}};
    if (g.every_setting) eyes.insert(eyes.end(), {{R / 2, C / 2}, {R / 3, C}, {0, 0}});
    // Behind the pillar the curvature would hide the far ground anyway.
    const engine::LosOptions high = with(flat_earth(), 10, 0);
    const std::vector<Setting> all =
        g.kind >= 5 ? std::vector<Setting>{{"eye 10, flat earth", high, 0}, {"eye 10, flat earth, nodata", high, 0.07}}
                    : settings();
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (!g.every_setting && g.kind < 5 && k != 1 && k != 4) continue;
      const Setting &s = all[k];
      for (const auto &[r0, c0] : eyes) {
        const unsigned threads = thread_counts[run++ % 4];
        SCOPED_TRACE(testing::Message() << "shape " << g.kind << " " << g.rows << "x" << g.cols << ", " << s.name
                                        << ", from (" << r0 << "," << c0 << "), " << threads << " threads");
        Dem dd = d;
        if (s.nodata > 0) sprinkle_nodata(dd, run * 17 + 5, s.nodata, r0, c0);
        ties += expect_matches_reference(dd, r0, c0, s.opt, run_engine(dd, r0, c0, s.opt, threads));
      }
    }
  }
  EXPECT_EQ(ties, 0);
}

// Long lines over ground that rises toward the targets or grazes the
// sight lines all along, with a few bumps and dips on single cells: a bowl
// seen from its rim, where targets are seen one after another at the first
// kept fan bound behind them (the next one then skips the bound at once),
// and a tilted plane seen from its surface (floats: crossings within a few
// ulps of the line), where the walk's loop reaches farther back after each
// run it passes. A bump a little above the line on one cell hides what lies
// just behind it, so a target after a seen one, or a crossing that a far
// reach covers, is found to block only where it is looked at. Strips of 1100
// cells, so that the fan keeps its bounds every 4 positions beyond 512 and
// the walk's runs go far; 1, 2, 3 and 8 threads in turn.
TEST(LosRandom, EngineEqualsReferenceOnRisingAndGrazingGroundWithBumps) {
  const auto ground = [](int kind, std::int64_t rows, std::int64_t cols, std::uint64_t seed) {
    Dem d{rows, cols, std::vector<float>(static_cast<std::size_t>(rows * cols))};
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<int> one_in(0, 149);
    std::uniform_real_distribution<double> size(0.05, 3);
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < cols; ++c) {
        const double y = static_cast<double>(r) - static_cast<double>(rows) / 2, x = static_cast<double>(c) - static_cast<double>(cols) / 2;
        double z = kind == 0 ? 100 + 0.0005 * (x * x + 40 * y * y) : 100 + 0.3 * static_cast<double>(r) + 0.2 * static_cast<double>(c);
        const int roll = one_in(gen);
        if (roll == 0) z += size(gen);
        if (roll == 1) z -= size(gen);
        d.at(r, c) = static_cast<float>(z);
      }
    return d;
  };
  const unsigned thread_counts[] = {1, 2, 3, 8};
  const engine::LosOptions bare = flat_earth(), tall = with(flat_earth(), 0.5, 0.2), round = curved(0, 30, 30);
  const struct {
    const char *name;
    engine::LosOptions opt;
    double nodata;
  } all[] = {{"bare", bare, 0}, {"eye 0.5, target 0.2", tall, 0}, {"curvature, 30 m", round, 0}, {"bare, nodata", bare, 0.03}};
  std::size_t run = 0;
  int ties = 0;
  for (int kind : {0, 1})
    for (const auto &[rows, cols] : {std::pair<std::int64_t, std::int64_t>{24, 1100}, {1100, 20}}) {
      const Dem d = ground(kind, rows, cols, 31 + run);
      const std::int64_t R = rows - 1, C = cols - 1;
      const std::pair<std::int64_t, std::int64_t> eyes[] = {{rows > cols ? 0 : R / 2, rows > cols ? C / 2 : 0}, {R / 2, C / 2}, {R, C}};
      for (const auto &s : all)
        for (const auto &[r0, c0] : eyes) {
          const unsigned threads = thread_counts[run++ % 4];
          SCOPED_TRACE(testing::Message() << (kind == 0 ? "bowl " : "plane ") << rows << "x" << cols << ", " << s.name
                                          << ", from (" << r0 << "," << c0 << "), " << threads << " threads");
          Dem dd = d;
          if (s.nodata > 0) sprinkle_nodata(dd, run * 13 + 1, s.nodata, r0, c0);
          ties += expect_matches_reference(dd, r0, c0, s.opt, run_engine(dd, r0, c0, s.opt, threads));
        }
    }
  EXPECT_EQ(ties, 0);
}

// Flat ground with pillars of 50 m on one cell in 97 and pits 1000 m deep
// where d's heights are below 43 (about one cell in seven). From an eye
// above the ground the far crossings show the most, so a fan bound has no
// slack from the near ground there; and where a pit lies beside a pillar,
// the height between them on a centre line falls far short of the
// crossings of the other family just beyond the pillar.
Dem pillars_and_pits(const Dem &d) {
  Dem out = d;
  for (std::int64_t r = 0; r < d.rows; ++r)
    for (std::int64_t c = 0; c < d.cols; ++c) {
      const float z = d.z[static_cast<std::size_t>(r * d.cols + c)];
      out.at(r, c) = (r * 7919 + c * 104729) % 31 == 0 ? 50.0f : z < 75 ? -1000.0f : 0.0f;
    }
  return out;
}


// The fan bound itself, looked up as the engine looks it up, against every
// crossing it claims to bound: for the line toward each target and every
// major position a on it, each crossing at or before a (a minor crossing at
// x = k am / an counts from position ceil(x)) shows at most the bound plus
// the allowance the engine adds before it concludes "visible". Verdicts
// alone miss a bound that is too low where another part of it happens to
// be slack. Small terrains in every setting, all targets; noise strips of
// 40 x 1300 and 1300 x 40 and a fractal of 600 x 600, whose lines beyond 512
// cells fall in pairs of several lines, on sampled targets; 1, 2, 3 and 8
// threads in turn.
TEST(LosFan, BoundHoldsForEveryCrossingUpToItsPosition) {
  const struct {
    std::int64_t rows, cols;
    int kind;         // 0 fractal, 1 quantised fractal, 2 noise, 3 pillars and pits
    int per_observer; // targets tried from each observer, 0: all
  } terrains[] = {{37, 53, 0, 0}, {61, 29, 1, 0}, {45, 45, 2, 0}, {1, 71, 0, 0}, {2, 33, 2, 0},
                  {40, 1300, 3, 3000}, {1300, 40, 3, 3000}, {700, 700, 3, 12000}, {600, 600, 0, 2000}};
  const unsigned thread_counts[] = {1, 2, 3, 8};
  std::size_t run = 0;
  std::uint64_t seed = 40;
  int bad = 0;
  const engine::LosOptions high = with(flat_earth(), 10, 0);
  for (const auto &t : terrains) {
    const std::vector<Setting> all =
        t.kind == 3 ? std::vector<Setting>{{"eye 10, flat earth", high, 0}, {"eye 10, flat earth, nodata", high, 0.07}}
                    : settings();
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (t.per_observer > 0 && t.kind != 3 && k != 1 && k != 4) continue;
      Dem d = t.kind >= 2 ? noise(t.rows, t.cols, ++seed, 300) : fractal(t.rows, t.cols, ++seed, 300, t.kind == 1);
      if (t.kind == 3) d = pillars_and_pits(d);
      const std::int64_t R = d.rows - 1, C = d.cols - 1;
      std::vector<std::pair<std::int64_t, std::int64_t>> eyes = observers(d);
      if (t.per_observer > 0) eyes = {{0, 0}, {R, C / 2}, {R / 2, C}, {R / 2, C / 2}};
      for (const auto &[r0, c0] : eyes) {
        Dem dd = d;
        if (all[k].nodata > 0) sprinkle_nodata(dd, seed * 13 + static_cast<std::uint64_t>(r0 + c0), all[k].nodata, r0, c0);
        engine::LosOptions opt = all[k].opt;
        opt.threads = thread_counts[run++ % 4];
        SCOPED_TRACE(testing::Message() << t.rows << "x" << t.cols << " kind " << t.kind << ", " << all[k].name
                                        << ", from (" << r0 << "," << c0 << "), " << opt.threads << " threads");
        const engine::LosFanProbe probe(dd.z.data(), dd.rows, dd.cols, r0, c0, opt);
        const los_reference::Grid g{dd.z.data(), dd.rows, dd.cols};
        std::mt19937_64 gen(seed + run);
        std::uniform_int_distribution<std::int64_t> pick(0, d.rows * d.cols - 1);
        const std::int64_t n = t.per_observer > 0 ? t.per_observer : d.rows * d.cols;
        std::vector<double> upto;
        for (std::int64_t q = 0; q < n; ++q) {
          const std::int64_t cell = t.per_observer > 0 ? pick(gen) : q, r1 = cell / d.cols, c1 = cell % d.cols;
          bad += !fan_bound_holds(probe, g, opt, r0, c0, r1, c1, bad < 5, upto);
        }
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

// The small seeded terrains the probes' tests share, in every setting (the
// quantised ones with their exact ties, nodata, pillars and pits), from every
// observer: f(probe, grid, dem, setting, r0, c0, gen) returns how often the
// probe concluded; on every terrain more than 2 a side each setting must
// conclude somewhere, or the test would show nothing.
template <class F>
void each_probe_case(std::uint64_t seed, std::uint64_t nodata_seed, const F &f) {
  const struct {
    std::int64_t rows, cols;
    int kind;  // 0 fractal, 1 quantised fractal, 2 noise, 3 pillars and pits
  } terrains[] = {{37, 53, 0}, {61, 29, 1}, {45, 45, 2}, {1, 71, 0}, {2, 33, 2}, {140, 150, 3}, {80, 70, 1}};
  for (const auto &t : terrains)
    for (const Setting &s : settings()) {
      Dem d = t.kind == 2 ? noise(t.rows, t.cols, ++seed, 300) : fractal(t.rows, t.cols, ++seed, 300, t.kind == 1);
      if (t.kind == 3) d = pillars_and_pits(d);
      std::int64_t said = 0;
      for (const auto &[r0, c0] : observers(d)) {
        Dem dd = d;
        if (s.nodata > 0) sprinkle_nodata(dd, seed * nodata_seed + static_cast<std::uint64_t>(r0 + c0), s.nodata, r0, c0);
        SCOPED_TRACE(testing::Message() << t.rows << "x" << t.cols << " kind " << t.kind << ", " << s.name << ", from ("
                                        << r0 << "," << c0 << ")");
        const engine::LosStretchProbe probe(dd.z.data(), dd.rows, dd.cols, r0, c0, s.opt);
        const los_reference::Grid g{dd.z.data(), dd.rows, dd.cols};
        std::mt19937_64 gen(seed + static_cast<std::uint64_t>(r0 * 1000 + c0));
        said += f(probe, g, dd, s, r0, c0, gen);
      }
      if (t.rows > 2 && t.cols > 2) {
        EXPECT_GT(said, 0) << t.rows << "x" << t.cols << ", " << s.name;
      }
    }
}

// The one-loop check of a stretch (the steps back and the walk's finest
// runs) says "below" only where every crossing in the stretch is, by the
// plain check's expressions: the stretch's ends included, ties on the
// quantised terrain, nodata, long cells and curvature. Stretches from the
// target back (as the steps take them), from the eye out, and anywhere.
TEST(LosStretch, BelowOnlyWhereEveryCrossingInTheStretchIsBelow) {
  int bad = 0;
  each_probe_case(90, 7, [&](const engine::LosStretchProbe &probe, const los_reference::Grid &g, const Dem &d,
                             const Setting &s, std::int64_t r0, std::int64_t c0, std::mt19937_64 &gen) {
    std::int64_t said = 0;
    for (std::int64_t r1 = 0; r1 < d.rows; ++r1)
      for (std::int64_t c1 = 0; c1 < d.cols; ++c1) {
        const bool rows_major = std::abs(r1 - r0) > std::abs(c1 - c0);
        const std::int64_t am = std::max(std::abs(r1 - r0), std::abs(c1 - c0));
        const std::int64_t an = std::min(std::abs(r1 - r0), std::abs(c1 - c0));
        if (am < 2) continue;
        const los_reference::Target ref = los_reference::check(g, r0, c0, s.opt, r1, c1);
        if (ref.verdict == engine::kNoData || ref.verdict == engine::kOutOfRange) continue;
        std::uniform_int_distribution<std::int64_t> at(0, am - 1);
        const std::int64_t lo = at(gen), back = std::max<std::int64_t>(0, am - 1 - at(gen) % 24);
        const std::pair<std::int64_t, std::int64_t> stretches[] = {
            {back, am - 1}, {0, std::min(am - 1, at(gen) % 16)}, {lo, std::min(am - 1, lo + at(gen) % 40)}};
        for (const auto &[a_lo, a_hi] : stretches) {
          const int v = probe.below(r1, c1, a_lo, a_hi);
          EXPECT_GE(v, 0) << "toward (" << r1 << "," << c1 << ")";
          if (v < 0) return said;  // the probe refused: nothing more to learn from this observer
          if (v == 0) continue;
          ++said;
          // Major lines j at position j, minor lines k at k am / an.
          los_reference::each_crossing(g, r0, c0, s.opt, r1, c1, [&](bool column, std::int64_t k, double x) {
            const bool major = column != rows_major;
            const bool in = major ? a_lo < k && k <= a_hi : a_lo * an < k * am && k * am <= a_hi * an;
            if (in && x > ref.slope && ++bad <= 5)
              ADD_FAILURE() << "toward (" << r1 << "," << c1 << "), stretch (" << a_lo << ", " << a_hi << "]: "
                            << (major ? "major" : "minor") << " crossing " << k << " shows " << x << " above the slope "
                            << ref.slope;
          });
        }
      }
    return said;
  });
  EXPECT_EQ(bad, 0);
}

// The first test of a target after a hidden one tries one crossing of its
// line, the one nearest the place that hid the previous target, before the
// line's square root, slope and fan are worked out; its "hidden" must be
// the plain check's. On the small seeded terrains in every setting, the
// quantised ones with their exact ties, nodata and pillars and pits, every
// target is tried with hints on its own line (where it finds most), at the
// highest crossing of the line (the plain check's own blocker, a near tie
// when the target is just seen), on cell centres and anywhere in the grid.
TEST(LosHint, HiddenAtTheHintOnlyWhereThePlainCheckHides) {
  int bad = 0;
  each_probe_case(400, 5, [&](const engine::LosStretchProbe &probe, const los_reference::Grid &g, const Dem &d,
                              const Setting &s, std::int64_t r0, std::int64_t c0, std::mt19937_64 &gen) {
    std::int64_t said = 0;
    std::uniform_real_distribution<double> share(0, 1), across_r(-1, static_cast<double>(d.rows)),
        across_c(-1, static_cast<double>(d.cols));
    for (std::int64_t r1 = 0; r1 < d.rows; ++r1)
      for (std::int64_t c1 = 0; c1 < d.cols; ++c1) {
        const los_reference::Target ref = los_reference::check(g, r0, c0, s.opt, r1, c1);
        if (ref.verdict == engine::kNoData) continue;
        // The plain check's highest crossing, in cell coordinates.
        double top = -INFINITY, top_r = NAN, top_c = NAN;
        los_reference::each_crossing(g, r0, c0, s.opt, r1, c1, [&](bool column, std::int64_t k, double x) {
          if (x <= top) return;
          top = x;
          const double u = static_cast<double>(k) / static_cast<double>(column ? std::abs(c1 - c0) : std::abs(r1 - r0));
          top_r = static_cast<double>(r0) + u * static_cast<double>(r1 - r0);
          top_c = static_cast<double>(c0) + u * static_cast<double>(c1 - c0);
        });
        const double u = share(gen);
        const std::pair<double, double> hints[] = {
            {static_cast<double>(r0) + u * static_cast<double>(r1 - r0), static_cast<double>(c0) + u * static_cast<double>(c1 - c0)},
            {top_r, top_c},
            {std::round(across_r(gen)), std::round(across_c(gen))},
            {across_r(gen), across_c(gen)}};
        for (const auto &[hr, hc] : hints) {
          if (probe.hidden_at_hint(r1, c1, hr, hc) == 0) continue;
          ++said;
          // Out of range targets are not judged here (the verdicts' tests see them).
          if (ref.verdict != engine::kOutOfRange && ref.verdict != engine::kInvisible && ++bad <= 5)
            ADD_FAILURE() << "toward (" << r1 << "," << c1 << ") with the hint at (" << hr << "," << hc
                          << "): hidden, but the plain check says " << int(ref.verdict) << ", margin " << ref.margin;
        }
      }
    return said;
  });
  EXPECT_EQ(bad, 0);
}

// Within a range, each pair of the fan is worked out only as far as a
// target on its lines can lie, and a kept position beyond that holds +inf.
// The bounds must still hold up to every position they are kept for, on
// the lines toward targets in range and beyond it: on 700 x 700 pillars and pits and a 600 x 600 fractal, where the
// range (300 cells along the rows) cuts the top levels' pairs short toward
// the diagonals, with square cells and with cells twice as wide as high
// (the range then reaches half as far along the rows); from the centre, a
// corner and an edge; sampled targets; 1 and 3 threads.
TEST(LosFan, WithinARangePairsCutShortStillHoldWhereTheyAreKept) {
  const struct {
    int kind;  // 0 fractal, 3 pillars and pits
    double pixel_width;
  } cases[] = {{3, 1}, {3, 2}, {0, 1}, {0, 2}};
  int bad = 0, in_range = 0;
  std::size_t run = 0;
  for (const auto &t : cases) {
    const std::int64_t n = t.kind == 3 ? 700 : 600;
    Dem d = fractal(n, n, 90 + static_cast<std::uint64_t>(t.kind), 300, false);
    if (t.kind == 3) d = pillars_and_pits(d);
    engine::LosOptions opt = t.kind == 3 ? with(flat_earth(), 10, 0, t.pixel_width, 1, 300) : curved(2, 30 * t.pixel_width, 30);
    if (t.kind == 0) opt.max_distance = 9000;
    const los_reference::Grid g{d.z.data(), d.rows, d.cols};
    for (const auto &[r0, c0] : std::vector<std::pair<std::int64_t, std::int64_t>>{{n / 2, n / 2}, {0, n - 1}, {n - 1, n / 3}}) {
      opt.threads = run++ % 2 == 0 ? 1 : 3;
      SCOPED_TRACE(testing::Message() << n << "x" << n << " kind " << t.kind << ", cells " << opt.pixel_width << " x "
                                      << opt.pixel_height << ", from (" << r0 << "," << c0 << "), " << opt.threads << " threads");
      const engine::LosFanProbe probe(d.z.data(), d.rows, d.cols, r0, c0, opt);
      std::mt19937_64 gen(run * 31 + 7);
      std::uniform_int_distribution<std::int64_t> pick(0, n * n - 1);
      std::vector<double> upto;
      for (int q = 0; q < 6000; ++q) {
        const std::int64_t cell = pick(gen), r1 = cell / n, c1 = cell % n;
        if (probe.major_length(r1, c1) < 2) continue;
        const double gx = static_cast<double>(c1 - c0) * opt.pixel_width, gy = static_cast<double>(r1 - r0) * opt.pixel_height;
        in_range += std::sqrt(gx * gx + gy * gy) <= opt.max_distance;
        bad += !fan_bound_holds(probe, g, opt, r0, c0, r1, c1, bad < 5, upto);
      }
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(in_range, 1000);  // the samples are not all out of range
}

// The fan's pairs are worked out in chunks on first use, by whichever
// thread looks one up first: every bound must come out the same whatever
// the order and the threads of the first lookups. One thread in row order
// against 8 at once, each over the targets in its own order (far ones
// first, near ones first, shuffled), so that most chunks are first wanted
// by several threads together and some through a child's chunk before
// their own. A 600 x 600 fractal, whose lines beyond 512 cells fall in
// pairs of several lines, from the centre, a corner and with a range.
TEST(LosFan, BoundsDoNotDependOnWhichThreadFirstLooksThemUp) {
  const Dem d = fractal(600, 600, 77, 300, false);
  engine::LosOptions ranged = curved(2, 30, 30);
  ranged.max_distance = 6000;
  const struct {
    std::int64_t r0, c0;
    engine::LosOptions opt;
  } cases[] = {{300, 300, curved(2, 30, 30)}, {0, 599, with(flat_earth(), 10, 0)}, {150, 420, ranged}};
  for (const auto &t : cases) {
    SCOPED_TRACE(testing::Message() << "from (" << t.r0 << "," << t.c0 << "), range " << t.opt.max_distance);
    std::vector<std::pair<std::int64_t, std::int64_t>> targets;
    for (std::int64_t r = 0; r < d.rows; r += 7)
      for (std::int64_t c = 0; c < d.cols; c += 5) targets.emplace_back(r, c);
    const auto bounds = [&](const engine::LosFanProbe &probe, const std::vector<std::size_t> &order, std::vector<float> &out) {
      for (std::size_t k : order) {
        const auto [r1, c1] = targets[k];
        const std::int64_t am = probe.major_length(r1, c1);
        for (std::int64_t a = 1; a < am; a += 3) out[k * 200 + static_cast<std::size_t>(a / 3)] = probe.bound(r1, c1, a);
      }
    };
    std::vector<std::size_t> rows_order(targets.size());
    for (std::size_t k = 0; k < targets.size(); ++k) rows_order[k] = k;
    std::vector<float> one(targets.size() * 200, -1.0f);
    {
      engine::LosOptions opt = t.opt;
      opt.threads = 1;
      bounds(engine::LosFanProbe(d.z.data(), d.rows, d.cols, t.r0, t.c0, opt), rows_order, one);
    }
    engine::LosOptions opt = t.opt;
    opt.threads = 8;
    const engine::LosFanProbe probe(d.z.data(), d.rows, d.cols, t.r0, t.c0, opt);
    std::vector<std::vector<float>> got(8, std::vector<float>(one.size(), -1.0f));
    std::vector<std::thread> team;
    for (int w = 0; w < 8; ++w)
      team.emplace_back([&, w] {
        std::vector<std::size_t> order = rows_order;
        const auto dist = [&](std::size_t k) {
          return std::abs(targets[k].first - t.r0) + std::abs(targets[k].second - t.c0);
        };
        if (w % 3 == 0) std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return dist(a) > dist(b); });
        if (w % 3 == 1) std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return dist(a) < dist(b); });
        if (w % 3 == 2) std::shuffle(order.begin(), order.end(), std::mt19937_64(static_cast<std::uint64_t>(w)));
        bounds(probe, order, got[static_cast<std::size_t>(w)]);
      });
    for (std::thread &th : team) th.join();
    for (int w = 0; w < 8; ++w) {
      std::size_t differ = 0;
      for (std::size_t k = 0; k < one.size(); ++k)
        differ += std::memcmp(&one[k], &got[static_cast<std::size_t>(w)][k], sizeof(float)) != 0;
      EXPECT_EQ(differ, 0u) << "thread " << w;
    }
  }
}

// The grid does not depend on how the fan bounds are shared out between
// threads, nor on how rows are.
TEST(LosThreads, SameOnEveryThreadCount) {
  Dem rough = fractal(151, 163, 5, 200, false);
  Dem holes = fractal(99, 101, 6, 60, true);
  sprinkle_nodata(holes, 3, 0.05, 50, 50);
  holes.at(50, 50) = 30;
  const struct {
    Dem *d;
    std::int64_t r0, c0;
    engine::LosOptions opt;
  } runs[] = {{&rough, 75, 81, curved(2, 30, 30)},
              {&rough, 0, 162, with(flat_earth(), 5, 1, 10, 20, 2000)},
              {&holes, 50, 50, curved(10, 200, 200)}};
  for (const auto &run : runs) {
    const std::vector<unsigned char> one = run_engine(*run.d, run.r0, run.c0, run.opt, 1);
    for (unsigned threads : {2u, 3u, 8u, 12u}) EXPECT_EQ(run_engine(*run.d, run.r0, run.c0, run.opt, threads), one) << threads;
  }
}

TEST(LosThreads, ProgressRisesToOne) {
  Dem d = fractal(40, 30, 11, 50, false);
  engine::LosOptions opt;
  opt.threads = 3;
  std::vector<double> shares;
  std::vector<unsigned char> out(d.z.size());
  engine::los_viewshed(d.z.data(), d.rows, d.cols, 20, 15, opt, out.data(), [&](double s) { shares.push_back(s); });
  ASSERT_FALSE(shares.empty());
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
  EXPECT_GT(shares.front(), 0);
  EXPECT_EQ(shares.back(), 1);
}

}  // namespace
