// The line of sight on grids in degrees: the distance model held to
// GeographicLib's geodesics, the refused descriptions, hand-checked
// geographic grids (range, sector, horizon) against GeographicLib directly,
// then seeded terrains on which the engine must give the plain reference's
// verdicts and values in every mode and limit, on every thread count.
#include <gtest/gtest.h>

#include <GeographicLib/Geodesic.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/los.h"
#include "engine/los_geodesic.h"
#include "engine/viewshed.h"
#include "support/dem_text.h"
#include "support/api_options.h"
#include "support/geodesic_reference.h"

namespace {

using engine::LosMode;
using engine::LosOptions;
using Geographic = harnolt::TerrainView::Geographic;

constexpr double kArcSecond = 1.0 / 3600;

Geographic grid_at(double lat0, double lon0, double dlat, double dlon) {
  Geographic g;
  g.on = true;
  g.lat0 = lat0;
  g.lon0 = lon0;
  g.dlat = dlat;
  g.dlon = dlon;
  return g;
}

// The model against GeographicLib over latitudes 0 to 80, every azimuth,
// distances from one 3" cell to 300 km, on WGS 84 and on a sphere: the
// distance within 1e-6 relative (it is nearer 5e-8), the azimuth within
// 2e-6 degree.
TEST(GeodesicModel, DistancesAndAzimuthsMatchGeographicLibUpTo300Km) {
  const struct {
    const char *name;
    double a, f;
  } ellipsoids[] = {{"WGS 84", 6378137.0, 1 / 298.257223563}, {"sphere", 6371000.0, 0}};
  for (const auto &el : ellipsoids) {
    SCOPED_TRACE(el.name);
    const GeographicLib::Geodesic geod(el.a, el.f);
    double worst = 0, worst_az = 0;
    for (double lat = 0; lat <= 80; lat += 5)
      for (double az = 0; az < 360; az += 7.5)
        for (double s = 3 * kArcSecond * 111320 * std::cos(lat * M_PI / 180) * 0.9; s <= 300e3 * 1.0001; s *= 1.6) {
          double lat2, lon2;
          geod.Direct(lat, -113, az, s, lat2, lon2);
          Geographic g = grid_at(lat, -113, -kArcSecond, kArcSecond);
          g.semi_major = el.a;
          g.flattening = el.f;
          const engine::GeodesicModel m(g, 1, 1, 0, 0);
          const double err = std::fabs(m.to_point(lat2, lon2) - s) / s;
          const double err_az = std::fabs(std::remainder(m.azimuth_point(lat2, lon2) - az, 360.0));
          worst = std::max(worst, err);
          worst_az = std::max(worst_az, err_az);
          if (err > 1e-6 || err_az > 2e-6)
            ADD_FAILURE() << "lat " << lat << " az " << az << " s " << s << ": relative error " << err
                          << ", azimuth error " << err_az;
        }
    RecordProperty(std::string(el.name == std::string("sphere") ? "sphere" : "wgs84") + "_worst_relative", std::to_string(worst));
    std::printf("%s: worst relative distance error %.3g, worst azimuth error %.3g degree\n", el.name, worst, worst_az);
  }
}

// The grid's own calls (cell centres, row and column crossings from the
// tables) against GeographicLib at the interpolated longitude and latitude,
// on a grid of 30" cells reaching 300 km every way from the observer, near
// the equator, at Zion's latitude and far north.
TEST(GeodesicModel, GridCellsAndCrossingsMatchGeographicLib) {
  const GeographicLib::Geodesic &geod = GeographicLib::Geodesic::WGS84();
  std::mt19937_64 gen(23);
  std::uniform_real_distribution<double> unit(0, 1);
  const double step = 30 * kArcSecond;
  for (double lat : {0.3, 37.2, 79.4}) {
    SCOPED_TRACE(testing::Message() << "latitude " << lat);
    const std::int64_t half_rows = 330, half_cols = static_cast<std::int64_t>(330 / std::cos(lat * M_PI / 180)) + 1;
    const std::int64_t rows = 2 * half_rows + 1, cols = 2 * half_cols + 1;
    const Geographic g = grid_at(lat + half_rows * step, -113 - half_cols * step, -step, step);
    const engine::GeodesicModel m(g, rows, cols, half_rows, half_cols);
    const auto lat_of = [&](double y) { return g.lat0 + y * g.dlat; };
    const auto lon_of = [&](double x) { return g.lon0 + x * g.dlon; };
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
      const std::int64_t r = static_cast<std::int64_t>(unit(gen) * static_cast<double>(rows - 1));
      const std::int64_t c = static_cast<std::int64_t>(unit(gen) * static_cast<double>(cols - 1));
      const double f = unit(gen);
      // A cell centre, a row crossing and a column crossing.
      const struct {
        double got, y, x;
      } points[] = {{m.to_cell(r, c), double(r), double(c)},
                    {m.on_row(r, c, f), double(r), c + f},
                    {m.on_col(c, r, f), r + f, double(c)}};
      for (const auto &p : points) {
        double s, az1, az2;
        geod.Inverse(lat, -113, lat_of(p.y), lon_of(p.x), s, az1, az2);
        if (s > 300e3 || s == 0) continue;
        ++checked;
        EXPECT_LE(std::fabs(p.got - s) / s, 1e-6) << "at (" << p.y << ", " << p.x << "), " << s << " m";
      }
      double s, az1, az2;
      geod.Inverse(lat, -113, lat_of(double(r)), lon_of(double(c)), s, az1, az2);
      if (s > 0 && s <= 300e3) {
        EXPECT_LE(std::fabs(std::remainder(m.azimuth_cell(r, c) - az1, 360.0)), 2e-6) << "cell (" << r << ", " << c << ")";
      }
    }
    EXPECT_GT(checked, 20000);
  }
}

// The engine passes over a crossing without its distance when the bounds
// u lo <= s(u) <= u hi show it far below the line, so the bounds must hold
// for every crossing of every line: across the equator, at Zion's latitude,
// far north and near the pole, on grids reaching 300 km and more each way.
TEST(GeodesicModel, BracketHoldsOnEveryCrossing) {
  std::mt19937_64 gen(5);
  const double step = 30 * kArcSecond;
  for (double lat : {0.0, 37.2, 79.4, 86.0}) {
    SCOPED_TRACE(testing::Message() << "latitude " << lat);
    const std::int64_t half_rows = 330, half_cols = std::min<std::int64_t>(3000, static_cast<std::int64_t>(330 / std::cos(lat * M_PI / 180)));
    const std::int64_t rows = 2 * half_rows + 1, cols = 2 * half_cols + 1;
    const Geographic g = grid_at(lat + half_rows * step, -113 - half_cols * step, -step, step);
    std::uniform_int_distribution<std::int64_t> row(0, rows - 1), col(0, cols - 1);
    int lines = 0, bad = 0;
    for (int i = 0; i < 60; ++i) {
      const std::int64_t r0 = row(gen), c0 = col(gen);
      const engine::GeodesicModel m(g, rows, cols, r0, c0);
      for (int j = 0; j < 10; ++j) {
        const std::int64_t r1 = row(gen), c1 = col(gen), dr = r1 - r0, dc = c1 - c0;
        double lo, hi;
        if (!m.bracket(r1, c1, lo, hi)) continue;
        ++lines;
        EXPECT_LE(lo, hi);
        const auto check = [&](double s, double u) {
          if (!(u * lo <= s && s <= u * hi) && ++bad <= 5)
            ADD_FAILURE() << "from (" << r0 << "," << c0 << ") to (" << r1 << "," << c1 << ") at " << u << ": " << s
                          << " m outside [" << u * lo << ", " << u * hi << "]";
        };
        for (std::int64_t k = 1; k <= std::abs(dc); ++k) {
          const double u = double(k) / double(std::abs(dc)), y = double(r0) + u * double(dr);
          const std::int64_t lo_r = static_cast<std::int64_t>(y);
          check(m.on_col(c0 + (dc > 0 ? k : -k), lo_r, y - double(lo_r)), u);
        }
        for (std::int64_t k = 1; k <= std::abs(dr); ++k) {
          const double u = double(k) / double(std::abs(dr)), x = double(c0) + u * double(dc);
          const std::int64_t lo_c = static_cast<std::int64_t>(x);
          check(m.on_row(r0 + (dr > 0 ? k : -k), lo_c, x - double(lo_c)), u);
        }
      }
    }
    EXPECT_GT(lines, 300);
  }
}

harnolt::TerrainView view_of(const Dem &d, const Geographic &g) {
  harnolt::TerrainView v;
  v.cells = d.z.data();
  v.type = harnolt::CellType::float32;
  v.rows = d.rows;
  v.cols = d.cols;
  v.geographic = g;
  return v;
}

// What the terrain's check says of a geographic description, shown through
// a call: finite steps other than zero, latitudes within the poles on every
// row, an ellipsoid. The pixel sizes play no part then.
TEST(GeodesicTerrain, CheckRefusesUnusableDescriptions) {
  Dem d;
  d.rows = 5;
  d.cols = 4;
  d.z.assign(20, 100.f);
  const Geographic good = grid_at(37.2, -113, -kArcSecond, kArcSecond);
  const struct {
    const char *name;
    void (*change)(harnolt::TerrainView &);
    harnolt::Status want;
  } cases[] = {
      {"usable", [](harnolt::TerrainView &) {}, harnolt::Status::ok},
      {"pixel sizes unusable but unused", [](harnolt::TerrainView &v) { v.pixel_width = NAN; v.pixel_height = 0; },
       harnolt::Status::ok},
      {"a row on the pole", [](harnolt::TerrainView &v) { v.geographic.lat0 = 90; }, harnolt::Status::ok},
      {"longitude not finite", [](harnolt::TerrainView &v) { v.geographic.lon0 = INFINITY; }, harnolt::Status::bad_terrain},
      {"latitude NaN", [](harnolt::TerrainView &v) { v.geographic.lat0 = NAN; }, harnolt::Status::bad_terrain},
      {"column step zero", [](harnolt::TerrainView &v) { v.geographic.dlon = 0; }, harnolt::Status::bad_terrain},
      {"row step zero", [](harnolt::TerrainView &v) { v.geographic.dlat = 0; }, harnolt::Status::bad_terrain},
      {"row step NaN", [](harnolt::TerrainView &v) { v.geographic.dlat = NAN; }, harnolt::Status::bad_terrain},
      {"first row beyond the north pole", [](harnolt::TerrainView &v) { v.geographic.lat0 = 90.5; },
       harnolt::Status::bad_terrain},
      // 5 rows of 0.1 degree from 89.8 south-up end at 90.2.
      {"last row beyond the pole", [](harnolt::TerrainView &v) { v.geographic.lat0 = 89.8; v.geographic.dlat = 0.1; },
       harnolt::Status::bad_terrain},
      {"last row beyond the south pole", [](harnolt::TerrainView &v) { v.geographic.lat0 = -89.8; v.geographic.dlat = -0.1; },
       harnolt::Status::bad_terrain},
      {"no semi-major axis", [](harnolt::TerrainView &v) { v.geographic.semi_major = 0; }, harnolt::Status::bad_terrain},
      {"flattening of 1", [](harnolt::TerrainView &v) { v.geographic.flattening = 1; }, harnolt::Status::bad_terrain},
      {"flattening NaN", [](harnolt::TerrainView &v) { v.geographic.flattening = NAN; }, harnolt::Status::bad_terrain},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    harnolt::TerrainView v = view_of(d, good);
    c.change(v);
    const harnolt::Terrain t(v);
    EXPECT_EQ(t.check(), c.want);
    std::vector<unsigned char> out(20, 255);
    EXPECT_EQ(harnolt::viewshed(t, harnolt::Observer{2, 1, 2}, harnolt::Options{}, harnolt::ResultView{out.data()}), c.want);
  }
}

std::vector<unsigned char> run_verdicts(const Dem &d, const Geographic &g, const harnolt::Observer &eye,
                                        const harnolt::Options &o) {
  const harnolt::Terrain t(view_of(d, g));
  std::vector<unsigned char> out(d.z.size(), 255);
  EXPECT_EQ(harnolt::viewshed(t, eye, o, harnolt::ResultView{out.data()}), harnolt::Status::ok);
  return out;
}

// Flat ground at sea level, 121 x 161 cells of 30" at 60N (about 464 m
// east-west, 928 m north-south), the observer in the middle:
//   - max_distance 20 km: out of range exactly where GeographicLib's
//     geodesic exceeds 20 km (an ellipse of cells, not a circle of them);
//   - the sector from 300 to 40 degrees: in it exactly where GeographicLib's
//     azimuth lies between, through north;
//   - an eye 100 m up with curvature 0.85714: the ground is seen out to the
//     horizon, sqrt(2 R 100 / 0.85714) = 38.6 km, and hidden beyond it.
// Cells within a metre or a thousandth of a degree of a boundary are left out.
TEST(GeodesicLos, RangeSectorAndHorizonFollowTheGeodesic) {
  Dem d;
  d.rows = 121;
  d.cols = 161;
  d.z.assign(static_cast<std::size_t>(d.rows * d.cols), 0.f);
  const double step = 30 * kArcSecond;
  const Geographic g = grid_at(60 + 60 * step, 10 - 80 * step, -step, step);
  const GeographicLib::Geodesic &geod = GeographicLib::Geodesic::WGS84();
  const auto geodesic = [&](std::int64_t r, std::int64_t c, double &s, double &az) {
    double az2;
    geod.Inverse(60, 10, g.lat0 + double(r) * g.dlat, g.lon0 + double(c) * g.dlon, s, az, az2);
    if (az < 0) az += 360;
  };
  harnolt::Options range;
  range.curvature = 0;
  range.max_distance = 20000;
  harnolt::Options sector;
  sector.curvature = 0;
  sector.start_angle = 300;
  sector.end_angle = 40;
  const std::vector<unsigned char> ranged = run_verdicts(d, g, {60, 80, 0}, range);
  const std::vector<unsigned char> sectored = run_verdicts(d, g, {60, 80, 0}, sector);
  const std::vector<unsigned char> horizon = run_verdicts(d, g, {60, 80, 100}, harnolt::Options{});
  const double far = std::sqrt(2 * engine::kEarthRadius * 100 / 0.85714);
  int in_range = 0, in_sector = 0, seen = 0, bad = 0;
  for (std::int64_t r = 0; r < d.rows; ++r)
    for (std::int64_t c = 0; c < d.cols; ++c) {
      if (r == 60 && c == 80) continue;
      double s, az;
      geodesic(r, c, s, az);
      const std::size_t at = static_cast<std::size_t>(r * d.cols + c);
      if (std::fabs(s - 20000) > 1) {
        in_range += s < 20000;
        if ((ranged[at] == engine::kOutOfRange) != (s > 20000) && ++bad <= 5)
          ADD_FAILURE() << "range: cell (" << r << "," << c << ") at " << s << " m: " << int(ranged[at]);
      }
      if (std::fabs(az - 300) > 1e-3 && std::fabs(az - 40) > 1e-3) {
        const bool inside = az > 300 || az < 40;
        in_sector += inside;
        if ((sectored[at] == engine::kOutOfRange) == inside && ++bad <= 5)
          ADD_FAILURE() << "sector: cell (" << r << "," << c << ") at " << az << " degrees: " << int(sectored[at]);
      }
      // The last crossing before a target lies within a cell (under 1 km) of it.
      if (s < far - 1000 || s > far + 1000) {
        seen += s < far;
        if ((horizon[at] == engine::kVisible) != (s < far) && ++bad <= 5)
          ADD_FAILURE() << "horizon: cell (" << r << "," << c << ") at " << s << " m: " << int(horizon[at]);
      }
    }
  // Each rule had cells on both sides of it.
  EXPECT_GT(in_range, 1000);
  EXPECT_GT(in_sector, 1000);
  EXPECT_GT(seen, 1000);
}

// The engine against the reference, cell by cell: verdicts equal but for
// near-ties, values within 1e-6 relative (heights under 1 absolute).
void expect_matches(const Dem &d, const Geographic &geo, std::int64_t r0, std::int64_t c0, const LosOptions &o,
                    const std::vector<unsigned char> &verdicts, const std::vector<float> &values) {
  const geodesic_reference::Grid g{d.z.data(), d.rows, d.cols, geo};
  int bad = 0;
  for (std::int64_t r = 0; r < d.rows; ++r)
    for (std::int64_t c = 0; c < d.cols; ++c) {
      const geodesic_reference::Target t = geodesic_reference::check(g, r0, c0, o, r, c);
      const std::size_t at = static_cast<std::size_t>(r * d.cols + c);
      bool ok;
      if (o.mode == LosMode::visibility) {
        ok = verdicts[at] == t.verdict ||
             (geodesic_reference::near_tie(t) && t.verdict <= engine::kVisible && verdicts[at] <= engine::kVisible);
      } else {
        const double v = values[at];
        ok = std::isnan(t.value) ? std::isnan(v) : std::fabs(v - t.value) <= 1e-6 * std::max(1.0, std::fabs(t.value));
        if (!ok && o.mode == LosMode::angle && t.verdict <= engine::kVisible && geodesic_reference::near_tie(t)) ok = true;
      }
      if (!ok && ++bad <= 5)
        ADD_FAILURE() << "cell (" << r << "," << c << "): engine "
                      << (o.mode == LosMode::visibility ? double(verdicts[at]) : double(values[at])) << ", reference "
                      << (o.mode == LosMode::visibility ? double(t.verdict) : t.value) << ", margin " << t.margin;
    }
}

struct EngineRun {
  std::vector<unsigned char> verdicts;
  std::vector<float> values;
};

EngineRun run_engine(const Dem &d, const Geographic &g, std::int64_t r0, std::int64_t c0, const LosOptions &o,
               unsigned threads) {
  const harnolt::Terrain t(view_of(d, g));
  const harnolt::Observer eye{r0, c0, o.observer_height, o.target_height};
  EngineRun run;
  if (o.mode == LosMode::visibility) {
    run.verdicts.assign(d.z.size(), 255);
    EXPECT_EQ(harnolt::viewshed(t, eye, api_options(o, threads), harnolt::ResultView{run.verdicts.data()}),
              harnolt::Status::ok);
  } else {
    run.values.assign(d.z.size(), -12345.f);
    EXPECT_EQ(harnolt::viewshed(t, eye, api_options(o, threads), harnolt::FloatResultView{run.values.data()}),
              harnolt::Status::ok);
  }
  return run;
}

Dem terrain(std::int64_t rows, std::int64_t cols, std::uint64_t seed, double relief, double holes) {
  Dem d;
  d.rows = rows;
  d.cols = cols;
  d.z.resize(static_cast<std::size_t>(rows * cols));
  std::mt19937_64 gen(seed);
  std::bernoulli_distribution hole(holes);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c)
      d.at(r, c) = hole(gen) ? NAN : static_cast<float>(1200 + value_noise(seed, relief, 16, r, c));
  return d;
}

// Grids in degrees: 3" cells at Zion, 30" cells (where curvature and the
// ellipsoid count), far north with long columns, and a grid south-up and
// mirrored east-west across the equator, each with its limits and heights.
TEST(GeodesicLos, EngineEqualsReferenceInEveryModeAndLimit) {
  LosOptions bare;
  bare.curvature = 0;
  LosOptions tower;
  tower.observer_height = 2;
  LosOptions heights;
  heights.observer_height = 10;
  heights.target_height = 1.5;
  LosOptions range = tower;
  range.max_distance = 9000;
  LosOptions near = heights;
  near.min_distance = 2500;
  LosOptions north = heights;  // a sector through north
  north.start_angle = 300;
  north.end_angle = 40;
  LosOptions east = tower;
  east.start_angle = 45;
  east.end_angle = 170;
  LosOptions pitched = tower;
  pitched.low_pitch = -3;
  pitched.high_pitch = 1;
  LosOptions all = heights;  // every limit at once
  all.min_distance = 1500;
  all.max_distance = 30000;
  all.start_angle = 200;
  all.end_angle = 10;
  all.low_pitch = -4;
  all.high_pitch = 2;
  const struct {
    const char *name;
    LosOptions opt;
  } settings[] = {{"bare", bare},        {"eye 2, curvature", tower},  {"heights", heights},
                  {"max distance", range}, {"min distance", near},    {"sector through north", north},
                  {"sector east", east}, {"pitch limits", pitched}, {"every limit", all}};
  const struct {
    const char *name;
    Geographic geo;
    std::int64_t rows, cols;
    double relief, holes;
  } grids[] = {
      {"3\" at Zion", grid_at(37.25, -113.05, -3 * kArcSecond, 3 * kArcSecond), 37, 45, 150, 0},
      {"30\" at Zion", grid_at(37.5, -113.3, -30 * kArcSecond, 30 * kArcSecond), 33, 41, 900, 0},
      {"30\" by 2' at 78N", grid_at(78.3, 15.0, -30 * kArcSecond, 120 * kArcSecond), 41, 29, 700, 0},
      {"south-up, west-running across the equator", grid_at(-0.2, 30.0, 20 * kArcSecond, -25 * kArcSecond), 35, 39,
       600, 0},
      {"30\" with nodata", grid_at(46.0, 7.5, -30 * kArcSecond, 30 * kArcSecond), 35, 35, 900, 0.07},
  };
  std::uint64_t seed = 90;
  for (const auto &gr : grids) {
    const Dem d = terrain(gr.rows, gr.cols, ++seed, gr.relief, gr.holes);
    const std::int64_t R = d.rows - 1, C = d.cols - 1;
    for (const auto &[r0, c0] : {std::pair{R / 2, C / 2}, std::pair{std::int64_t{0}, C}, std::pair{R, C / 3}}) {
      if (std::isnan(d.z[static_cast<std::size_t>(r0 * d.cols + c0)])) continue;
      for (const auto &s : settings)
        for (LosMode m : {LosMode::visibility, LosMode::ground, LosMode::dem, LosMode::angle}) {
          SCOPED_TRACE(testing::Message() << gr.name << ", " << s.name << ", mode " << int(m) << ", from (" << r0 << ","
                                          << c0 << ")");
          LosOptions o = s.opt;
          o.mode = m;
          const EngineRun one = run_engine(d, gr.geo, r0, c0, o, 1);
          expect_matches(d, gr.geo, r0, c0, o, one.verdicts, one.values);
          const EngineRun four = run_engine(d, gr.geo, r0, c0, o, 4);
          EXPECT_EQ(four.verdicts, one.verdicts);
          if (m != LosMode::visibility) {
            EXPECT_EQ(std::memcmp(four.values.data(), one.values.data(), one.values.size() * sizeof(float)), 0);
          }
        }
    }
  }
}

// Progress rises to 1 one call at a time, and returning false stops a long
// run with cancelled.
TEST(GeodesicThreads, ProgressRisesAndCancels) {
  const Dem d = terrain(300, 300, 7, 900, 0);
  const Geographic g = grid_at(37.5, -113.3, -3 * kArcSecond, 3 * kArcSecond);
  const harnolt::Terrain t(view_of(d, g));
  std::vector<unsigned char> out(d.z.size());
  harnolt::Options o;
  o.threads = 4;
  std::vector<double> shares;
  o.progress = [&](double share) {
    shares.push_back(share);
    return true;
  };
  ASSERT_EQ(harnolt::viewshed(t, {150, 150, 2}, o, harnolt::ResultView{out.data()}), harnolt::Status::ok);
  ASSERT_FALSE(shares.empty());
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
  EXPECT_EQ(shares.back(), 1.0);
  std::atomic<int> calls{0};
  o.progress = [&](double) { return ++calls < 3; };
  EXPECT_EQ(harnolt::viewshed(t, {150, 150, 2}, o, harnolt::ResultView{out.data()}), harnolt::Status::cancelled);
  EXPECT_EQ(calls.load(), 3);  // none after the one that said stop
}

}  // namespace
