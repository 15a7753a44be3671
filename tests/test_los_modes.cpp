// The line of sight's output modes (ground, dem, angle) and limits of the
// view (least distance, azimuth sector, pitch), through the public API:
// hand-checked grids first, then seeded terrains on which the engine must
// give the plain reference's verdicts and values on every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/los.h"
#include "engine/viewshed.h"
#include "support/dem_text.h"
#include "support/los_reference.h"
#include "support/api_options.h"

namespace {

using engine::LosMode;
using engine::LosOptions;

// The view holds a bare pointer into d.z, so d must stay alive and its vector must not be resized
// while the view is in use. Of the options only the pixel sizes are read here; the rest reach the
// engine through the observer and api_options.
harnolt::TerrainView view_of(const Dem &d, const LosOptions &o) {
  harnolt::TerrainView v;
  v.cells = d.z.data();
  v.type = harnolt::CellType::float32;
  v.rows = d.rows;
  v.cols = d.cols;
  v.pixel_width = o.pixel_width;
  v.pixel_height = o.pixel_height;
  return v;
}

// The engine's verdicts (visibility) or values (any other mode).
struct Output {
  // One run fills just one of these vectors and leaves the other empty. A comparison of verdicts
  // after a run in a value mode therefore compares two empty vectors.
  std::vector<unsigned char> verdicts;
  std::vector<float> values;
};

// The mode picks the overload: visibility writes bytes, every other mode writes floats. A status
// other than ok is recorded as a test failure, but the output is still returned, with whatever the
// buffer then holds.
Output run_engine(const Dem &d, std::int64_t r0, std::int64_t c0, const LosOptions &o, unsigned threads) {
  const harnolt::Terrain t(view_of(d, o));
  const harnolt::Observer eye{r0, c0, o.observer_height, o.target_height};
  Output run;
  if (o.mode == LosMode::visibility) {
    // 255 lies outside the four codes that draw knows (0 to 3), so a cell the engine left
    // unwritten cannot pass for a verdict.
    run.verdicts.assign(d.z.size(), 255);
    EXPECT_EQ(harnolt::viewshed(t, eye, api_options(o, threads), harnolt::ResultView{run.verdicts.data()}), harnolt::Status::ok);
  } else {
    // The filler is an ordinary number and not NaN, because NaN is a real answer here (no value).
    // A cell left unwritten would otherwise look right wherever the reference has none.
    run.values.assign(d.z.size(), -12345.f);
    EXPECT_EQ(harnolt::viewshed(t, eye, api_options(o, threads), harnolt::FloatResultView{run.values.data()}),
              harnolt::Status::ok);
  }
  return run;
}

// Curvature is switched off so that the expected grids can be worked out with plain slopes: on
// flat ground a sight line is then a straight line over the cells.
LosOptions flat(double oh = 0, double th = 0) {
  LosOptions o;
  o.curvature = 0;
  o.observer_height = oh;
  o.target_height = th;
  return o;
}

// Takes the options by value, so the caller's set stays as it was and can be used again for the
// next mode.
LosOptions in_mode(LosOptions o, LosMode m) {
  o.mode = m;
  return o;
}

// Values to one decimal, '-' for none (NaN).
std::vector<std::string> draw_values(const std::vector<float> &v, std::int64_t rows, std::int64_t cols) {
  std::vector<std::string> out;
  for (std::int64_t r = 0; r < rows; ++r) {
    std::string line;
    for (std::int64_t c = 0; c < cols; ++c) {
      const float x = v[static_cast<std::size_t>(r * cols + c)];
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(x));
      if (c > 0) line += ' ';
      // The NaN test replaces the formatted text, since the way printf spells a NaN, with or
      // without a sign, differs between libraries.
      line += std::isnan(x) ? "-" : buf;
    }
    out.push_back(line);
  }
  return out;
}

// 'O' the observer, 'v' visible, '.' hidden, 'o' out of range, 'n' nodata.
std::vector<std::string> draw(const std::vector<unsigned char> &v, std::int64_t rows, std::int64_t cols, std::int64_t r0,
                              std::int64_t c0) {
  std::vector<std::string> out;
  for (std::int64_t r = 0; r < rows; ++r) {
    std::string line;
    for (std::int64_t c = 0; c < cols; ++c) {
      const unsigned char x = v[static_cast<std::size_t>(r * cols + c)];
      line += (c > 0 ? " " : "");
      // The code indexes the string: 0 is '.', 1 'v', 2 'o', 3 'n', so x must be a valid verdict.
      // The observer's cell becomes 'O' only if its verdict is visible; when a limit excludes it,
      // it is drawn 'o' like its neighbours.
      line += r == r0 && c == c0 && x == engine::kVisible ? 'O' : ".von"[x];
    }
    out.push_back(line);
  }
  return out;
}

// Shared by the value test and the verdict test; which drawing the want field holds depends on the
// test that owns the table.
struct Case {
  const char *what;
  std::vector<std::string> grid;
  std::int64_t r0, c0;
  LosOptions opt;
  std::vector<std::string> want;  // values drawn by draw_values, or verdicts by draw
};

TEST(LosModes, HandCheckedValues) {
  // From an eye at height 0 in column 0, the 3 at column 2 sets a slope of 3/2 = 1.5 a cell. The
  // line passes 4.5 at column 3, 6.0 at column 4 and 7.5 at column 5, where the ground at 9 stands
  // above it.
  const std::vector<std::string> crest = {"0 0 3 0 0 9"};
  LosOptions limited = in_mode(flat(0, 0), LosMode::ground);
  // Lies between one and two cells, so the observer's cell (0) and column 1 are too near while
  // column 2 is the first to get a value.
  limited.min_distance = 1.5;
  const Case cases[] = {
      {"Behind a crest of 3 two cells out, the ground is seen from 4.5 up at 3 cells, 6 at 4; the 9 at 5 cells is "
       "seen as it is (its line clears the crest).",
       crest, 0, 0, in_mode(flat(), LosMode::ground), {"0.0 0.0 0.0 4.5 6.0 0.0"}},
      {"dem: those heights added to the elevations.", crest, 0, 0, in_mode(flat(), LosMode::dem),
       {"0.0 0.0 3.0 4.5 6.0 9.0"}},
      {"The target height plays no part in ground: from an eye 1 up the crest rises 1 a cell, so 4 at 3 cells, 5 at 4.",
       crest, 0, 0, in_mode(flat(1, 5), LosMode::ground), {"0.0 0.0 0.0 4.0 5.0 0.0"}},
      {"angle: level ground at 90, the crest at 90 + atan(3/2), the 9 at 90 + atan(9/5), the hidden cells none; "
       "from an eye 1 up the observer's own cell is seen straight down.",
       crest, 0, 0, in_mode(flat(), LosMode::angle), {"90.0 90.0 146.3 - - 150.9"}},
      {"An eye 1 up looks straight down at its own cell (0), 45 degrees down at the next (45), level at a target "
       "1 up (90).",
       {"0 0 1"}, 0, 0, in_mode(flat(1, 0), LosMode::angle), {"0.0 45.0 90.0"}},
      {"A nodata cell and cells nearer than the least distance have no value; the nodata cell does not block.",
       {"0 * 0 0"}, 0, 0, limited, {"- - 0.0 0.0"}},
  };
  // Reference and engine are each held to the hand-drawn grid. This also checks the reference
  // itself, on which the random tests below rely as the judge.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Dem d = parse(c.grid);
    const los_reference::Grid g{d.z.data(), d.rows, d.cols};
    std::vector<float> ref(d.z.size());
    for (std::int64_t r = 0; r < d.rows; ++r)
      for (std::int64_t k = 0; k < d.cols; ++k)
        ref[static_cast<std::size_t>(r * d.cols + k)] = static_cast<float>(los_reference::check(g, c.r0, c.c0, c.opt, r, k).value);
    // The reference's values were narrowed to float first, so both sides pass through the same
    // type and the same rounding to one decimal.
    EXPECT_EQ(draw_values(ref, d.rows, d.cols), c.want);
    for (unsigned threads : {1u, 3u}) EXPECT_EQ(draw_values(run_engine(d, c.r0, c.c0, c.opt, threads).values, d.rows, d.cols), c.want);
  }
}

TEST(LosLimits, HandCheckedVerdicts) {
  // On level ground with the eye at height 0 or above nothing is hidden, so any cell that is not
  // visible in these pictures was taken out by a limit.
  const std::vector<std::string> square = {"0 0 0 0 0", "0 0 0 0 0", "0 0 0 0 0", "0 0 0 0 0", "0 0 0 0 0"};
  // Sets all five limits at once. The neutral values are 0 for the distance, two equal angles for
  // the sector, and -90 to 90 for the pitch, so a case can change one limit and leave the others
  // without effect.
  const auto limit = [](LosOptions o, double min_d, double a, double b, double lo, double hi) {
    o.min_distance = min_d;
    o.start_angle = a;
    o.end_angle = b;
    o.low_pitch = lo;
    o.high_pitch = hi;
    return o;
  };
  // Cells twice as high as wide separate ground angles from grid angles: the diagonal neighbour to
  // the south-east is 10 m east and 20 m south, at about 153 degrees, where counting cells would
  // give 135.
  LosOptions tall = flat();
  tall.pixel_width = 10;
  tall.pixel_height = 20;
  const Case cases[] = {
      {"At least 1.2 m away: the observer and its four side neighbours are out of range, not the diagonals (1.41).",
       square, 2, 2, limit(flat(), 1.2, 0, 0, -90, 90),
       {"v v v v v",  //
        "v v o v v",  //
        "v o o o v",  //
        "v v o v v",  //
        "v v v v v"}},
      {"A sector from 315 to 45 degrees wraps through north: the wedge above the observer, edges included; the "
       "observer's own cell lies in every sector.",
       square, 2, 2, limit(flat(), 0, 315, 45, -90, 90),
       {"v v v v v",  //
        "o v v v o",  //
        "o o O o o",  //
        "o o o o o",  //
        "o o o o o"}},
      {"The same sector written -45 to 405 is the same.", square, 2, 2, limit(flat(), 0, -45, 405, -90, 90),
       {"v v v v v",  //
        "o v v v o",  //
        "o o O o o",  //
        "o o o o o",  //
        "o o o o o"}},
      {"From 90 to 180 (east to south) on cells 10 m wide and 20 m high the azimuths are ground angles: (3,4) lies at "
       "153 degrees, (4,3) at 167.",
       square, 2, 2, limit(tall, 0, 90, 180, -90, 90),
       {"o o o o o",  //
        "o o o o o",  //
        "o o O v v",  //
        "o o v v v",  //
        "o o v v v"}},
      {"Start equal to end modulo 360 is no sector.", square, 2, 2, limit(flat(), 0, 30, 390, -90, 90),
       {"v v v v v",  //
        "v v v v v",  //
        "v v O v v",  //
        "v v v v v",  //
        "v v v v v"}},
      {"From an eye 1 up, pitch at least -30 degrees keeps the cells 2 or more out (atan(1/2) = 26.6 below) and drops "
       "the near ring (45 and 35 below) and the observer's own cell (90 below).",
       square, 2, 2, limit(flat(1, 0), 0, 0, 0, -30, 90),
       {"v v v v v",  //
        "v o o o v",  //
        "v o o o v",  //
        "v o o o v",  //
        "v v v v v"}},
      {"Pitch at most -30 keeps only the near ring and the observer's cell; a nodata cell stays nodata.",
       {"0 0 0 0 0", "0 * 0 0 0", "0 0 0 0 0", "0 0 0 0 0", "0 0 0 0 0"}, 2, 2, limit(flat(1, 0), 0, 0, 0, -90, -30),
       {"o o o o o",  //
        "o n v v o",  //
        "o v O v o",  //
        "o v v v o",  //
        "o o o o o"}},
      {"Limits combined, a wall of 5 to the east: at least 1.2 m away and from 45 to 135 degrees; the observer "
       "itself is too near, (0,0) and (2,0) lie off the sector, and cells behind the wall stay hidden.",
       {"0 0 5 0 0", "0 0 5 0 0", "0 0 5 0 0"}, 1, 0, limit(flat(), 1.2, 45, 135, -90, 90),
       {"o v v . .",  //
        "o o v . .",  //
        "o v v . ."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Dem d = parse(c.grid);
    const std::vector<unsigned char> ref = los_reference::viewshed(d.z.data(), d.rows, d.cols, c.r0, c.c0, c.opt);
    // Only the reference is drawn. The engine's raw codes are then compared with the reference's,
    // which ties them to the same picture.
    EXPECT_EQ(draw(ref, d.rows, d.cols, c.r0, c.c0), c.want);
    for (unsigned threads : {1u, 3u}) EXPECT_EQ(run_engine(d, c.r0, c.c0, c.opt, threads).verdicts, ref);
  }
}

// Value noise over a few octaves, quantised to 1 m (many exact ties) or not.
Dem terrain(std::int64_t rows, std::int64_t cols, std::uint64_t seed, double relief, bool quantised, double holes) {
  Dem d{rows, cols, std::vector<float>(static_cast<std::size_t>(rows * cols))};
  // One generator runs through the cells in row order, so the same seed and dimensions give the
  // same holes on every run, and a failure can be repeated.
  std::mt19937_64 gen(seed);
  std::bernoulli_distribution hole(holes);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) {
      const double h = value_noise(seed, relief, 16, r, c);
      // Rounding brings many cells to exactly the same height: 12.4 and 11.8 both become 12. The
      // other kind keeps its fractions and is lifted by 300, so 12.4 becomes 312.4.
      d.at(r, c) = hole(gen) ? NAN : static_cast<float>(quantised ? std::round(h) : 300 + h);
    }
  return d;
}

// The engine against the reference cell by cell: verdicts equal but for
// near-ties, values within 1e-6 relative (heights under 1 absolute).
void expect_matches(const Dem &d, std::int64_t r0, std::int64_t c0, const LosOptions &o, const Output &got) {
  const los_reference::Grid g{d.z.data(), d.rows, d.cols};
  int bad = 0;
  for (std::int64_t r = 0; r < d.rows; ++r)
    for (std::int64_t c = 0; c < d.cols; ++c) {
      const los_reference::Target t = los_reference::check(g, r0, c0, o, r, c);
      const std::size_t at = static_cast<std::size_t>(r * d.cols + c);
      bool ok;
      if (o.mode == LosMode::visibility) {
        // A near-tie excuses only a swap between hidden and visible, the codes up to kVisible. Out
        // of range and nodata do not hang on the sight line's margin, so those must match exactly.
        ok = got.verdicts[at] == t.verdict || (los_reference::near_tie(t) && t.verdict <= engine::kVisible &&
                                               got.verdicts[at] <= engine::kVisible);
      } else {
        const double v = got.values[at];
        // The tolerance is 1e-6 for values up to 1 and grows with them, so 400 allows 0.0004. If
        // the engine gives NaN where the reference has a number, the difference is NaN, the
        // comparison is false and the cell fails.
        ok = std::isnan(t.value) ? std::isnan(v) : std::fabs(v - t.value) <= 1e-6 * std::max(1.0, std::fabs(t.value));
        // An angle is there or not by the verdict, which a near-tie may turn.
        if (!ok && o.mode == LosMode::angle && t.verdict <= engine::kVisible && los_reference::near_tie(t)) ok = true;
      }
      // The count goes up only for a wrong cell, and the first five are printed. Later ones stay
      // silent, but by then the test has already failed.
      if (!ok && ++bad <= 5)
        ADD_FAILURE() << "cell (" << r << "," << c << "): engine "
                      << (o.mode == LosMode::visibility ? int(got.verdicts[at]) : got.values[at]) << ", reference "
                      << (o.mode == LosMode::visibility ? double(t.verdict) : t.value) << ", margin " << t.margin;
    }
}

struct Setting {
  const char *name;
  LosOptions opt;
};

// Later settings are copied from earlier ones, so a change to tower also reaches wide, north,
// south and all. Those built by flat have no curvature.
std::vector<Setting> settings() {
  LosOptions bare = flat();
  LosOptions tower;  // curvature on
  tower.observer_height = 2;
  tower.pixel_width = tower.pixel_height = 30;
  LosOptions wide = tower;  // rectangular pixels, heights, curvature
  wide.observer_height = 10;
  wide.target_height = 1.5;
  wide.pixel_width = 250;
  wide.pixel_height = 400;
  LosOptions near = flat(3, 1);
  near.pixel_width = 2;
  // Along the observer's row, with cells 2 m wide, the four nearest columns on each side (up to 8
  // m) drop out and the fifth, at 10 m, is the first kept.
  near.min_distance = 9;
  LosOptions north = wide;  // a sector through north
  // The start is greater than the end, so the sector wraps: 300 up to 360 and on to 40, 100
  // degrees in all.
  north.start_angle = 300;
  north.end_angle = 40;
  LosOptions south = tower;
  south.start_angle = 100;
  south.end_angle = 250;
  LosOptions pitched = flat(5, 0);
  pitched.pixel_width = 3;
  pitched.pixel_height = 5;
  // From an eye 5 up, level ground lies 12 degrees down at 5 / tan(12) = 23.5 m, so flat cells
  // nearer than that are too steep, while the upper limit cuts off high ground.
  pitched.low_pitch = -12;
  pitched.high_pitch = 4;
  LosOptions all = wide;  // every limit at once
  // Along a row the least distance drops three columns (750 m) and keeps the fourth (1000 m); the
  // greatest distance ends at 48 columns or 30 rows. The sector from 200 to 10 wraps through north
  // as well.
  all.min_distance = 900;
  all.max_distance = 12000;
  all.start_angle = 200;
  all.end_angle = 10;
  all.low_pitch = -1;
  all.high_pitch = 2;
  return {{"bare", bare},           {"eye 2, curvature, 30 m", tower},     {"heights, curvature, 250 x 400 m", wide},
          {"least distance", near}, {"sector through north", north},       {"sector south", south},
          {"pitch limits", pitched}, {"every limit, curvature, heights", all}};
}

TEST(LosModesRandom, EngineEqualsReferenceInEveryModeAndLimit) {
  // Besides ordinary grids there is a single row and a strip two columns wide, where most
  // directions leave the grid at once, and one grid with about 7% nodata.
  const struct {
    std::int64_t rows, cols;
    bool quantised;
    double holes;
  } terrains[] = {{31, 43, false, 0}, {40, 23, true, 0}, {1, 37, false, 0}, {29, 2, true, 0}, {35, 35, false, 0.07}};
  std::uint64_t seed = 41;
  for (const auto &tr : terrains) {
    // The seed is raised before use, so each terrain differs. Quantised ones get the smaller
    // relief, which leaves fewer distinct heights and so more ties.
    const Dem d = terrain(tr.rows, tr.cols, ++seed, tr.quantised ? 40 : 120, tr.quantised, tr.holes);
    const std::int64_t R = d.rows - 1, C = d.cols - 1;
    // The observers are the middle, the top right corner and a cell a third of the way along the
    // last row. In the one-row grid all three fall on row 0.
    for (const auto &[r0, c0] : {std::pair{R / 2, C / 2}, std::pair{std::int64_t{0}, C}, std::pair{R, C / 3}}) {
      // An observer on a nodata cell has no ground height to stand on, so that position is
      // skipped.
      if (std::isnan(d.z[static_cast<std::size_t>(r0 * d.cols + c0)])) continue;
      for (const Setting &s : settings())
        for (LosMode m : {LosMode::visibility, LosMode::ground, LosMode::dem, LosMode::angle}) {
          SCOPED_TRACE(testing::Message() << tr.rows << "x" << tr.cols << (tr.holes > 0 ? " with nodata" : "") << ", "
                                          << s.name << ", mode " << int(m) << ", from (" << r0 << "," << c0 << ")");
          const LosOptions o = in_mode(s.opt, m);
          const Output one = run_engine(d, r0, c0, o, 1);
          expect_matches(d, r0, c0, o, one);
          const Output four = run_engine(d, r0, c0, o, 4);
          EXPECT_EQ(four.verdicts, one.verdicts);
          // The same bits on any thread count.
          if (m != LosMode::visibility) {
            // Bytes are compared because NaN is unequal to itself: with == on the vectors, one
            // cell without a value would fail the test even for identical runs.
            EXPECT_EQ(std::memcmp(four.values.data(), one.values.data(), one.values.size() * sizeof(float)), 0);
          }
        }
    }
  }
}

// Long lines over rough ground, where the pyramid's upper levels pass over
// most of the way: the ground heights still equal the reference's.
TEST(LosModesRandom, GroundOverLongLines) {
  const Dem d = terrain(173, 151, 77, 400, false, 0.01);
  // Built from the defaults and not by flat, so curvature keeps its default here.
  LosOptions o;
  o.observer_height = 2;
  o.pixel_width = 90;
  o.pixel_height = 70;
  o.mode = LosMode::ground;
  for (const auto &[r0, c0] : {std::pair<std::int64_t, std::int64_t>{86, 75}, {0, 0}, {172, 100}}) {
    if (std::isnan(d.z[static_cast<std::size_t>(r0 * d.cols + c0)])) continue;
    SCOPED_TRACE(testing::Message() << "from (" << r0 << "," << c0 << ")");
    expect_matches(d, r0, c0, o, run_engine(d, r0, c0, o, 3));
  }
}

TEST(LosModes, RefusedOptions) {
  const Dem d = parse({"0 0 0", "0 0 0"});
  const harnolt::Terrain t(view_of(d, flat()));
  // Both buffers hold one element for each cell of the 2 by 3 grid, as the accepted cases really
  // write to them.
  std::vector<unsigned char> bytes(6);
  std::vector<float> floats(6);
  // Each case starts from fresh default options and applies one small change, so a refusal can be
  // traced to that change.
  const auto with = [](auto change) {
    harnolt::Options o;
    change(o);
    return o;
  };
  using S = harnolt::Status;
  // The flag to_floats chooses the kind of result buffer, since the same options can be right for
  // one and refused for the other: visibility goes with bytes, and the other modes with floats.
  // The last two cases must succeed, which shows that the walk and the float results are not
  // refused as such.
  const struct {
    const char *what;
    harnolt::Options opt;
    bool to_floats;
    S want;
  } cases[] = {
      {"ground into bytes", with([](auto &o) { o.mode = harnolt::Mode::ground; }), false, S::bad_options},
      {"visibility into floats", with([](auto &) {}), true, S::bad_options},
      {"the walk into floats",
       with([](auto &o) {
         o.method = harnolt::Method::walk;
         o.mode = harnolt::Mode::dem;
       }),
       true, S::bad_options},
      {"the walk with a least distance",
       with([](auto &o) {
         o.method = harnolt::Method::walk;
         o.min_distance = 1;
       }),
       false, S::bad_options},
      {"the walk with a sector",
       with([](auto &o) {
         o.method = harnolt::Method::walk;
         o.start_angle = 10;
       }),
       false, S::bad_options},
      {"a negative least distance", with([](auto &o) { o.min_distance = -1; }), false, S::bad_options},
      {"an angle not finite", with([](auto &o) { o.end_angle = INFINITY; }), false, S::bad_options},
      {"a pitch below -90", with([](auto &o) { o.low_pitch = -91; }), false, S::bad_options},
      {"a pitch NaN", with([](auto &o) { o.high_pitch = NAN; }), false, S::bad_options},
      {"low pitch above high", with([](auto &o) { o.low_pitch = 10, o.high_pitch = 5; }), false, S::bad_options},
      {"the walk, no limit", with([](auto &o) { o.method = harnolt::Method::walk; }), false, S::ok},
      {"angle into floats", with([](auto &o) { o.mode = harnolt::Mode::angle; }), true, S::ok},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const harnolt::Status s = c.to_floats ? harnolt::viewshed(t, {0, 0}, c.opt, harnolt::FloatResultView{floats.data()})
                                          : harnolt::viewshed(t, {0, 0}, c.opt, harnolt::ResultView{bytes.data()});
    EXPECT_EQ(s, c.want);
  }
}

// Values go through a row stride and through row pointers as into one block.
TEST(LosModes, StridedAndRowPointerResults) {
  const Dem d = terrain(9, 7, 3, 50, false, 0.1);
  LosOptions o = in_mode(flat(1, 0), LosMode::dem);
  Dem e = d;
  // The random holes could fall on the observer's cell, so it is given a height in a copy and the
  // runs start from real ground.
  e.at(4, 3) = 20;
  const harnolt::Terrain t(view_of(e, o));
  const harnolt::Options a = api_options(o, 2);
  // The block is 9 rows of 7 cells. The strided buffer has 10 floats a row, and its filler of 7
  // marks the three spare ones at each row's end.
  std::vector<float> block(63), strided(9 * 10, 7.f);
  ASSERT_EQ(harnolt::viewshed(t, {4, 3, 1, 0}, a, harnolt::FloatResultView{block.data()}), harnolt::Status::ok);
  // The stride counts floats, not bytes: row r begins at element r * 10.
  ASSERT_EQ(harnolt::viewshed(t, {4, 3, 1, 0}, a, harnolt::FloatResultView{strided.data(), 10}), harnolt::Status::ok);
  std::vector<std::vector<float>> rows(9, std::vector<float>(7));
  std::vector<float *> ptrs;
  // The pointers stay valid only while no row vector is resized, so they are collected once all
  // the rows have their full length.
  for (auto &row : rows) ptrs.push_back(row.data());
  // With row pointers given, the data pointer is null and the stride 0, so the results can arrive
  // only through ptrs.
  ASSERT_EQ(harnolt::viewshed(t, {4, 3, 1, 0}, a, harnolt::FloatResultView{nullptr, 0, ptrs.data()}), harnolt::Status::ok);
  // The columns run to 10 and not 7, so that the padding is looked at too.
  for (std::int64_t r = 0; r < 9; ++r)
    for (std::int64_t c = 0; c < 10; ++c) {
      const float want = c < 7 ? block[static_cast<std::size_t>(r * 7 + c)] : 7.f;  // the padding untouched
      const float s = strided[static_cast<std::size_t>(r * 10 + c)];
      // Equal, or both NaN: dem leaves nodata cells without a value, and == alone would reject
      // those.
      EXPECT_TRUE(s == want || (std::isnan(s) && std::isnan(want))) << r << "," << c;
      if (c < 7) {
        const float p = rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
        EXPECT_TRUE(p == want || (std::isnan(p) && std::isnan(want))) << r << "," << c;
      }
    }
}

}  // namespace
