// Many observers in one call: the counts against the plain sum of single
// viewsheds over the whole grid, whatever the observers' ranges, the cells'
// type and layout, the method and the thread count; progress by observers,
// cancellation, and bad inputs refused before any count changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/los.h"
#include "engine/viewshed.h"
#include "support/dem_text.h"
#include "support/los_reference.h"

namespace {

using harnolt::Status;

// Value-noise relief, 25 m rows and 30 m columns, with a few nodata cells
// (NaN) scattered and one nodata block: ridges that hide and open at every
// range.
struct Relief {
  std::int64_t rows, cols;
  std::vector<float> z;
};

Relief relief(std::int64_t rows, std::int64_t cols, unsigned seed) {
  Relief r{rows, cols, std::vector<float>(static_cast<std::size_t>(rows * cols))};
  for (std::int64_t i = 0; i < rows; ++i)
    for (std::int64_t j = 0; j < cols; ++j)
      r.z[static_cast<std::size_t>(i * cols + j)] = static_cast<float>(std::round(400 + value_noise(seed, 180, 32, i, j)));
  std::mt19937 gen(seed);
  for (int k = 0; k < 40; ++k) r.z[gen() % r.z.size()] = NAN;
  for (std::int64_t i = rows / 3; i < rows / 3 + 4; ++i)
    for (std::int64_t j = cols / 2; j < cols / 2 + 6; ++j) r.z[static_cast<std::size_t>(i * cols + j)] = NAN;
  return r;
}

harnolt::TerrainView float_view(const Relief &r) {
  harnolt::TerrainView v;
  v.cells = r.z.data();
  v.type = harnolt::CellType::float32;
  v.rows = r.rows;
  v.cols = r.cols;
  v.pixel_width = 30;
  v.pixel_height = 25;
  return v;
}

// A few dozen observers: heights 0 to 30 m, targets 0 to 2 m, ranges from
// none through a few cells to past the grid, some outside the grid and some
// on nodata cells.
struct Eyes {
  std::vector<harnolt::Observer> at;
  std::vector<double> range;
};

Eyes eyes(const Relief &r, unsigned seed) {
  Eyes e;
  std::mt19937 gen(seed);
  const double ranges[] = {0, 90, 260, 700, 1500, 99999};
  for (int k = 0; k < 36; ++k) {
    harnolt::Observer o{static_cast<std::int64_t>(gen() % r.rows), static_cast<std::int64_t>(gen() % r.cols),
                        static_cast<double>(gen() % 31), static_cast<double>(gen() % 3)};
    e.at.push_back(o);
    e.range.push_back(ranges[k % 6]);
  }
  e.at[3].row = -1;
  e.at[8].col = r.cols;
  e.at[13] = {r.rows + 5, 2, 2, 0};
  for (std::size_t k : {5u, 21u}) {  // on the nodata block
    e.at[k].row = r.rows / 3 + 1;
    e.at[k].col = r.cols / 2 + 2;
  }
  // Next to the grid's edges and corners, where windows are clipped.
  e.at[10] = {0, 0, 4, 0};
  e.at[16] = {r.rows - 1, r.cols / 2, 6, 1};
  e.at[23] = {r.rows / 2, r.cols - 1, 3, 0};
  return e;
}

bool on_grid(const harnolt::Terrain &t, const harnolt::Observer &o) {
  return o.row >= 0 && o.row < t.view().rows && o.col >= 0 && o.col < t.view().cols && !t.is_nodata(o.row, o.col);
}

// The plain sum: each observer's viewshed over the whole grid on one thread,
// counted cell by cell. With ties asked for, also the cells where the plain
// check of some observer with a range finds an exact grazing tie (a target
// whose sight line touches the terrain), a float32 terrain's only.
struct Sums {
  std::vector<std::uint32_t> seen, covered;
  std::vector<std::uint64_t> visible;  // per observer
  std::vector<std::uint32_t> ties;     // per cell, when asked for
  std::vector<std::uint64_t> tied;     // per observer, when asked for
};

Sums plain_sum(const harnolt::Terrain &t, const Eyes &e, harnolt::Options o, bool ties = false) {
  const std::int64_t rows = t.view().rows, cols = t.view().cols;
  const std::size_t cells = static_cast<std::size_t>(rows * cols);
  Sums s{std::vector<std::uint32_t>(cells), std::vector<std::uint32_t>(cells), {}, std::vector<std::uint32_t>(cells), {}};
  o.threads = 1;
  std::vector<unsigned char> v(cells);
  for (std::size_t k = 0; k < e.at.size(); ++k) {
    s.visible.push_back(0);
    s.tied.push_back(0);
    if (!on_grid(t, e.at[k])) continue;
    if (o.method == harnolt::Method::line_of_sight) o.max_distance = e.range[k];
    EXPECT_EQ(harnolt::viewshed(t, e.at[k], o, {v.data()}), Status::ok);
    for (std::size_t i = 0; i < cells; ++i) {
      s.seen[i] += v[i] == harnolt::visible;
      s.covered[i] += v[i] <= harnolt::visible;
      s.visible.back() += v[i] == harnolt::visible;
    }
    if (!ties || e.range[k] == 0) continue;
    engine::LosOptions lo;
    lo.observer_height = e.at[k].height;
    lo.target_height = e.at[k].target_height;
    lo.curvature = o.curvature;
    lo.max_distance = e.range[k];
    lo.min_distance = o.min_distance;
    lo.start_angle = o.start_angle;
    lo.end_angle = o.end_angle;
    lo.low_pitch = o.low_pitch;
    lo.high_pitch = o.high_pitch;
    lo.pixel_width = t.view().pixel_width;
    lo.pixel_height = t.view().pixel_height;
    const los_reference::Grid g{static_cast<const float *>(t.view().cells), rows, cols};
    for (std::int64_t i = 0; i < rows * cols; ++i) {
      const los_reference::Target r = los_reference::check(g, e.at[k].row, e.at[k].col, lo, i / cols, i % cols);
      if (r.verdict <= engine::kVisible && los_reference::near_tie(r)) {
        ++s.ties[static_cast<std::size_t>(i)];
        ++s.tied.back();
      }
    }
  }
  return s;
}

// Runs the cumulative call into counts with a row stride of cols + 3, the
// padding checked untouched, and compares with the plain sum.
// With ties, a cell may differ from the sum by at most its ties: a window's
// positions are counted from its own corner, which may round an exact tie
// the other way.
void expect_sums(const harnolt::Terrain &t, const Eyes &e, const harnolt::Options &o, const Sums &want,
                 bool ranges, bool ties = false) {
  const std::int64_t rows = t.view().rows, cols = t.view().cols, stride = cols + 3;
  const std::uint32_t pad = 0xDEADBEEF;
  std::vector<std::uint32_t> seen(static_cast<std::size_t>(rows * stride), pad), covered(seen.size(), pad);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) seen[r * stride + c] = covered[r * stride + c] = 0;
  std::vector<harnolt::ObserverRun> runs(e.at.size());
  ASSERT_EQ(harnolt::cumulative(t, e.at.data(), e.at.size(), ranges ? e.range.data() : nullptr, o,
                                {seen.data(), stride}, {covered.data(), stride}, runs.data()),
            Status::ok);
  std::int64_t wrong_seen = 0, wrong_covered = 0, pad_touched = 0;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < cols; ++c) {
      const std::int64_t off = std::llabs(static_cast<std::int64_t>(seen[r * stride + c]) - want.seen[r * cols + c]);
      wrong_seen += ties ? off > want.ties[r * cols + c] : off != 0;
      wrong_covered += covered[r * stride + c] != want.covered[r * cols + c];
    }
    for (std::int64_t c = cols; c < stride; ++c) pad_touched += seen[r * stride + c] != pad || covered[r * stride + c] != pad;
  }
  EXPECT_EQ(wrong_seen, 0);
  EXPECT_EQ(wrong_covered, 0);
  EXPECT_EQ(pad_touched, 0);
  for (std::size_t k = 0; k < e.at.size(); ++k) {
    EXPECT_EQ(runs[k].status, on_grid(t, e.at[k]) ? Status::ok : Status::bad_observer) << "observer " << k;
    if (ties)
      EXPECT_LE(std::llabs(static_cast<std::int64_t>(runs[k].visible - want.visible[k])), want.tied[k]) << "observer " << k;
    else
      EXPECT_EQ(runs[k].visible, want.visible[k]) << "observer " << k;
  }
}

// The line of sight: the counts and the covering counts equal the plain sum
// exactly, with the observers' own ranges (windows clipped at the edges,
// some as large as the grid) and with one range for all, with curvature and
// limits of the view, on 1 thread, on several of the call's own, and on a
// pool of the caller's. On a flat earth with whole-metre heights, sight
// lines that graze the terrain exactly are common, and there a window may
// round the tie the other way: every other cell still equals the sum.
TEST(Cumulative, CountsAreTheSumOfSingleViewsheds) {
  const Relief r = relief(83, 117, 20261219);
  const harnolt::Terrain t(float_view(r));
  const Eyes e = eyes(r, 5);
  struct Case {
    const char *what;
    double curvature, max_distance, min_distance, start, end, low_pitch;
    bool ranges;
  };
  const Case cases[] = {
      {"own ranges", 0.85714, 0, 0, 0, 0, -90, true},
      {"own ranges, a sector through north, a least distance, a pitch floor", 0.85714, 0, 60, 300, 40, -3, true},
      {"one range for all", 0.85714, 500, 0, 0, 0, -90, false},
      {"no range at all", 0.85714, 0, 0, 0, 0, -90, false},
      {"own ranges, flat earth, a sector", 0, 0, 0, 300, 40, -90, true},
  };
  harnolt::Executor pool(4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    harnolt::Options o;
    o.curvature = c.curvature;
    o.max_distance = c.max_distance;
    o.min_distance = c.min_distance;
    o.start_angle = c.start;
    o.end_angle = c.end;
    o.low_pitch = c.low_pitch;
    Eyes same = e;
    if (!c.ranges) same.range.assign(e.range.size(), c.max_distance);
    const bool flat = c.curvature == 0;
    const Sums want = plain_sum(t, same, o, flat);
    for (unsigned threads : {1u, 6u}) {
      SCOPED_TRACE(threads);
      o.threads = threads;
      expect_sums(t, e, o, want, c.ranges, flat);
    }
    o.threads = 0;
    o.executor = &pool;
    expect_sums(t, e, o, want, c.ranges, flat);
  }
}

// A window's line of sight over the block maxima of the whole grid, made
// once for it (as harnolt::cumulative's windows take them), against the
// plain check over the window's own cells: every verdict equal, near ties
// included. Windows whose corner lies on no block boundary, one reaching
// the grid's far corner and the whole grid; value-noise relief with nodata
// and flat ground with pillars of 50 m and pits 1000 m deep, where the
// blocks decide most runs; float cells and 16-bit cells with a nodata
// value (the finest blocks kept in 16 bits); with and without a range.
TEST(Cumulative, WindowsOverTheWholeGridsBlocksGiveThePlainChecksVerdicts) {
  const std::int64_t rows = 150, cols = 170;
  Relief noise = relief(rows, cols, 77);
  Relief pillars = noise;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) {
      float &z = pillars.z[static_cast<std::size_t>(r * cols + c)];
      z = (r * 7919 + c * 104729) % 31 == 0 ? 50.0f : z < 385 ? -1000.0f : 0.0f;
    }
  struct Window {
    std::int64_t r0, c0, rows, cols;
  };
  const Window windows[] = {{0, 0, rows, cols}, {1, 3, 97, 101}, {5, 2, 64, 64}, {13, 37, 120, 77}, {57, 95, 93, 75}};
  for (const Relief *terrain : {&noise, &pillars}) {
    std::vector<std::int16_t> z16(terrain->z.size());
    for (std::size_t k = 0; k < z16.size(); ++k)
      z16[k] = std::isnan(terrain->z[k]) ? std::int16_t{-9999} : static_cast<std::int16_t>(terrain->z[k]);
    for (const bool narrow : {false, true}) {
      SCOPED_TRACE(terrain == &noise ? "value noise" : "pillars and pits");
      SCOPED_TRACE(narrow ? "16-bit cells" : "float cells");
      engine::LosCells whole;
      whole.type = narrow ? engine::LosCells::Type::int16 : engine::LosCells::Type::float32;
      whole.cells = narrow ? static_cast<const void *>(z16.data()) : terrain->z.data();
      whole.has_nodata = narrow;
      whole.nodata = -9999;
      const auto blocks = engine::los_blocks(whole, rows, cols, engine::Team{1, nullptr});
      for (const Window &w : windows) {
        SCOPED_TRACE(testing::Message() << "window at " << w.r0 << ", " << w.c0 << ", " << w.rows << " x " << w.cols);
        engine::LosCells part = whole;
        part.cells = narrow ? static_cast<const void *>(z16.data() + w.r0 * cols + w.c0) : terrain->z.data() + w.r0 * cols + w.c0;
        part.stride = cols;
        part.block_row = w.r0;
        part.block_col = w.c0;
        std::vector<float> own(static_cast<std::size_t>(w.rows * w.cols));
        for (std::int64_t r = 0; r < w.rows; ++r)
          for (std::int64_t c = 0; c < w.cols; ++c)
            own[static_cast<std::size_t>(r * w.cols + c)] = terrain->z[static_cast<std::size_t>((w.r0 + r) * cols + w.c0 + c)];
        const std::int64_t eyes[][2] = {{w.rows / 2, w.cols / 2}, {0, 0}, {w.rows - 1, w.cols / 3}, {w.rows / 4, w.cols - 1}};
        for (const auto &eye : eyes)
          for (const double range : {0.0, 1500.0}) {
            if (std::isnan(own[static_cast<std::size_t>(eye[0] * w.cols + eye[1])])) continue;
            SCOPED_TRACE(testing::Message() << "eye at " << eye[0] << ", " << eye[1] << ", range " << range);
            engine::LosOptions opt;
            opt.observer_height = 10;
            opt.target_height = 1;
            opt.max_distance = range;
            opt.pixel_width = 30;
            opt.pixel_height = 25;
            std::vector<unsigned char> got(own.size());
            engine::los_viewshed(part, w.rows, w.cols, eye[0], eye[1], opt, got.data(), {}, blocks.get());
            const std::vector<unsigned char> want = los_reference::viewshed(own.data(), w.rows, w.cols, eye[0], eye[1], opt);
            std::int64_t wrong = 0;
            for (std::size_t k = 0; k < got.size(); ++k) wrong += got[k] != want[k];
            EXPECT_EQ(wrong, 0);
          }
      }
    }
  }
}

// Hundreds of observers with ranges are handed out several at a time to a
// thread, in the order of where they stand rather than as given: the counts
// and each observer's cells seen are still the plain sum's and its own,
// observers on one cell, outside and on nodata included.
TEST(Cumulative, ManyObserversHandedOutInBatchesKeepTheirOwnResults) {
  const Relief r = relief(90, 100, 606);
  const harnolt::Terrain t(float_view(r));
  Eyes e;
  std::mt19937 gen(17);
  const double ranges[] = {90, 260, 700, 0};
  for (int k = 0; k < 420; ++k) {
    e.at.push_back({static_cast<std::int64_t>(gen() % 96) - 3, static_cast<std::int64_t>(gen() % 100),
                    static_cast<double>(gen() % 20), 0});
    e.range.push_back(ranges[k % 4]);
  }
  for (std::size_t k = 50; k < 60; ++k) e.at[k] = {44, 71, 3 + static_cast<double>(k), 0};  // one cell, many heights
  harnolt::Options o;
  const Sums want = plain_sum(t, e, o);
  for (unsigned threads : {1u, 3u, 7u}) {
    SCOPED_TRACE(threads);
    o.threads = threads;
    expect_sums(t, e, o, want, true);
  }
}

// Every cell type and layout of the caller's cells gives the same counts:
// 16-bit cells with a nodata value through row pointers, and 32-bit cells
// with a row stride, the windows cut out of either.
TEST(Cumulative, EveryCellTypeAndLayoutGivesTheSameCounts) {
  const Relief r = relief(61, 74, 77);
  const Eyes e = eyes(r, 9);
  const harnolt::Terrain floats(float_view(r));
  harnolt::Options o;
  const Sums want = plain_sum(floats, e, o);
  std::vector<std::int16_t> shorts;
  for (float z : r.z) shorts.push_back(std::isnan(z) ? std::int16_t{-9999} : static_cast<std::int16_t>(z));
  std::vector<const void *> rows;
  for (std::int64_t i = 0; i < r.rows; ++i) rows.push_back(shorts.data() + i * r.cols);
  harnolt::TerrainView by_rows = float_view(r);
  by_rows.cells = nullptr;
  by_rows.row_pointers = rows.data();
  by_rows.type = harnolt::CellType::int16;
  by_rows.has_nodata = true;
  by_rows.nodata = -9999;
  const std::int64_t stride = r.cols + 5;
  std::vector<std::int32_t> ints(static_cast<std::size_t>(r.rows * stride), 12345);
  for (std::int64_t i = 0; i < r.rows; ++i)
    for (std::int64_t j = 0; j < r.cols; ++j) ints[i * stride + j] = static_cast<std::int32_t>(shorts[i * r.cols + j]);
  harnolt::TerrainView strided = by_rows;
  strided.row_pointers = nullptr;
  strided.cells = ints.data();
  strided.row_stride = stride;
  strided.type = harnolt::CellType::int32;
  for (const harnolt::TerrainView &v : {by_rows, strided}) {
    const harnolt::Terrain t(v);
    o.threads = 3;
    expect_sums(t, e, o, want, true);
  }
}

// The walk: the counts equal the sum of single walks, every cell covered by
// every observer, on 1 and several threads; a range is refused, the walk
// having none.
TEST(Cumulative, WalkCountsAreTheSumOfSingleWalks) {
  Relief r = relief(58, 71, 4242);
  for (float &z : r.z) z = std::isnan(z) ? 0 : z;  // the walk's terrain: no nodata
  const harnolt::Terrain t(float_view(r));
  Eyes e = eyes(r, 11);
  e.range.assign(e.range.size(), 0);
  harnolt::Options o;
  o.method = harnolt::Method::walk;
  const Sums want = plain_sum(t, e, o);
  for (unsigned threads : {1u, 5u}) {
    o.threads = threads;
    expect_sums(t, e, o, want, true);
  }
  std::vector<std::uint32_t> seen(r.z.size());
  e.range[4] = 100;
  EXPECT_EQ(harnolt::cumulative(t, e.at.data(), e.at.size(), e.range.data(), o, {seen.data()}, {}, nullptr),
            Status::bad_options);
}

// Observers whose windows would all together pass the work budget run a
// few at a time, sharing the threads: the same counts. With 500 threads
// asked for, observers on every cell of a 1100 x 1100 grid do (two bytes a
// cell each).
TEST(Cumulative, LargeObserversRunAFewAtATimeWithTheSameCounts) {
  const Relief r = relief(1100, 1100, 31);
  const harnolt::Terrain t(float_view(r));
  Eyes e;
  e.at = {{550, 550, 2, 0}, {3, 1090, 10, 0}, {1000, 40, 1, 1}, {-2, 5, 1, 0}};
  e.range = {0, 30000, 0, 0};
  harnolt::Options o;
  const Sums want = plain_sum(t, e, o);
  o.threads = 500;
  expect_sums(t, e, o, want, true);
}

// Progress comes as the share of observers done, growing to 1, one call at a
// time; a callback that says stop ends the call with cancelled, no call after,
// long before every observer is done.
TEST(Cumulative, ProgressByObserversAndCancellation) {
  const Relief r = relief(120, 120, 8);
  const harnolt::Terrain t(float_view(r));
  std::vector<harnolt::Observer> many;
  for (int k = 0; k < 400; ++k) many.push_back({(k * 37) % 120, (k * 53) % 120, 5, 0});
  many[7].row = -3;  // skipped, still counted done
  std::vector<std::uint32_t> seen(r.z.size());
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "to the end");
    std::atomic<int> inside{0}, calls{0}, overlaps{0};
    std::vector<double> shares;
    harnolt::Options o;
    o.threads = 6;
    o.progress = [&](double share) {
      if (inside.fetch_add(1) != 0) ++overlaps;
      shares.push_back(share);
      const int n = ++calls;
      inside.fetch_sub(1);
      return !(stop && n == 20);
    };
    EXPECT_EQ(harnolt::cumulative(t, many.data(), many.size(), nullptr, o, {seen.data()}, {}, nullptr),
              stop ? Status::cancelled : Status::ok);
    EXPECT_EQ(overlaps.load(), 0);
    for (std::size_t k = 1; k < shares.size(); ++k) EXPECT_LT(shares[k - 1], shares[k]);
    if (stop) {
      EXPECT_EQ(calls.load(), 20);
    } else {
      EXPECT_EQ(shares.size(), many.size());
      EXPECT_EQ(shares.back(), 1.0);
    }
  }
}

// Bad inputs come back as statuses before any count changes.
TEST(Cumulative, BadInputsAreRefusedBeforeAnyCountChanges) {
  const Relief r = relief(30, 40, 3);
  const harnolt::Terrain t(float_view(r));
  std::vector<harnolt::Observer> at = {{5, 5, 2, 0}, {10, 20, 2, 0}};
  std::vector<std::uint32_t> seen(r.z.size(), 7), covered(r.z.size(), 7);
  const harnolt::CountView counts{seen.data(), 0};
  struct Case {
    const char *what;
    harnolt::Options o;
    std::vector<double> ranges;
    harnolt::CountView counts, covering;
    Status want;
  };
  harnolt::Options plain, values, nan_curve, walk_sector;
  values.mode = harnolt::Mode::ground;
  nan_curve.curvature = NAN;
  walk_sector.method = harnolt::Method::walk;
  walk_sector.start_angle = 10;
  walk_sector.end_angle = 50;
  const Case cases[] = {
      {"no count cells", plain, {}, {}, {}, Status::bad_options},
      {"a row stride under the columns", plain, {}, {seen.data(), 39}, {}, Status::bad_options},
      {"covering into the counts", plain, {}, counts, counts, Status::bad_options},
      {"a mode that gives values", values, {}, counts, {}, Status::bad_options},
      {"curvature not finite", nan_curve, {}, counts, {}, Status::bad_options},
      {"a negative range", plain, {0, -1}, counts, {}, Status::bad_options},
      {"a range not finite", plain, {NAN, 0}, counts, {}, Status::bad_options},
      {"the walk with a sector", walk_sector, {}, counts, {covered.data(), 0}, Status::bad_options},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(harnolt::cumulative(t, at.data(), at.size(), c.ranges.empty() ? nullptr : c.ranges.data(), c.o,
                                  c.counts, c.covering, nullptr),
              c.want);
    EXPECT_EQ(seen, std::vector<std::uint32_t>(r.z.size(), 7));
    EXPECT_EQ(covered, std::vector<std::uint32_t>(r.z.size(), 7));
  }
  std::vector<harnolt::Observer> bad_height = at;
  bad_height[1].height = INFINITY;
  EXPECT_EQ(harnolt::cumulative(t, bad_height.data(), bad_height.size(), nullptr, plain, counts, {}, nullptr),
            Status::bad_options);
  EXPECT_EQ(seen, std::vector<std::uint32_t>(r.z.size(), 7));
  const harnolt::Terrain empty(harnolt::TerrainView{});
  EXPECT_EQ(harnolt::cumulative(empty, at.data(), at.size(), nullptr, plain, counts, {}, nullptr), Status::bad_terrain);
  // No observers at all: nothing to add, and nothing wrong.
  EXPECT_EQ(harnolt::cumulative(t, nullptr, 0, nullptr, plain, counts, {}, nullptr), Status::ok);
  EXPECT_EQ(seen, std::vector<std::uint32_t>(r.z.size(), 7));
}

}  // namespace
