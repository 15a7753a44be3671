// The engine's public API as another program uses it: one terrain prepared
// once and shared by many observers on many threads, every cell type and
// layout of the caller's memory, progress and cancellation, and every
// failure as a status.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "engine/viewshed.h"
#include "harness.h"
#include "support/baseline_sweep.h"
#include "support/los_reference.h"

namespace {

// A seeded rolling terrain with noise, rows x cols, elevations 500 to about
// 900: walks and sight lines of every length.
std::vector<float> rolling(std::int64_t rows, std::int64_t cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(0, 12);
  std::vector<float> z(static_cast<std::size_t>(rows * cols));
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c)
      z[static_cast<std::size_t>(r * cols + c)] = std::round(
          700 + 150 * std::sin(0.11 * static_cast<double>(r)) * std::cos(0.07 * static_cast<double>(c)) + noise(gen));
  return z;
}

harnolt::TerrainView float_view(const std::vector<float> &z, std::int64_t rows, std::int64_t cols) {
  harnolt::TerrainView v;
  v.cells = z.data();
  v.type = harnolt::CellType::float32;
  v.rows = rows;
  v.cols = cols;
  v.pixel_width = 30;
  v.pixel_height = 25;
  return v;
}

harnolt::Options options(harnolt::Method m, unsigned threads) {
  harnolt::Options o;
  o.method = m;
  o.threads = threads;
  return o;
}

std::vector<unsigned char> run(const harnolt::Terrain &t, const harnolt::Observer &eye, const harnolt::Options &o) {
  std::vector<unsigned char> out(static_cast<std::size_t>(t.view().rows * t.view().cols), 9);
  EXPECT_EQ(harnolt::viewshed(t, eye, o, {out.data()}), harnolt::Status::ok);
  return out;
}

// The walk's reference on the same cells: the plain transcription.
std::vector<unsigned char> walk_reference(const std::vector<float> &z, int rows, int cols, int r0, int c0) {
  std::vector<int> cells(z.begin(), z.end());
  std::vector<unsigned char> tab(z.size());
  std::vector<int *> irows;
  std::vector<unsigned char *> trows;
  for (int r = 0; r < rows; ++r) {
    irows.push_back(cells.data() + static_cast<std::size_t>(r) * cols);
    trows.push_back(tab.data() + static_cast<std::size_t>(r) * cols);
  }
  baseline::treatment(rows, cols, r0, c0, irows.data(), trows.data());
  return tab;
}

// Many observers on one prepared terrain, from four threads at once on one
// shared pool, and from the terrain's own pool: each grid is the one a fresh
// terrain gives on one thread, and the plain reference's.
TEST(Api, OneTerrainManyObserversFromSeveralThreads) {
  const std::int64_t rows = 97, cols = 131;
  const std::vector<float> z = rolling(rows, cols, 20261219);
  std::vector<harnolt::Observer> eyes;
  std::mt19937 gen(7);
  for (int k = 0; k < 24; ++k)
    eyes.push_back({static_cast<std::int64_t>(gen() % rows), static_cast<std::int64_t>(gen() % cols),
                    static_cast<double>(k % 4), static_cast<double>(k % 3)});
  for (harnolt::Method m : {harnolt::Method::line_of_sight, harnolt::Method::walk}) {
    const bool walk = m == harnolt::Method::walk;
    SCOPED_TRACE(walk ? "walk" : "line of sight");
    std::vector<std::vector<unsigned char>> fresh;
    for (const harnolt::Observer &e : eyes) {
      const harnolt::Terrain alone(float_view(z, rows, cols));
      fresh.push_back(run(alone, e, options(m, 1)));
      if (walk) {
        EXPECT_EQ(fresh.back(), walk_reference(z, rows, cols, static_cast<int>(e.row), static_cast<int>(e.col)));
      } else {
        engine::LosOptions lo;
        lo.observer_height = e.height;
        lo.target_height = e.target_height;
        lo.pixel_width = 30;
        lo.pixel_height = 25;
        EXPECT_EQ(fresh.back(), los_reference::viewshed(z.data(), rows, cols, e.row, e.col, lo));
      }
    }
    const harnolt::Terrain shared(float_view(z, rows, cols));
    harnolt::Executor pool(6);
    for (harnolt::Executor *ex : {&pool, static_cast<harnolt::Executor *>(nullptr)}) {
      std::vector<std::vector<unsigned char>> got(eyes.size());
      std::atomic<std::size_t> next{0};
      std::vector<std::thread> callers;
      for (int k = 0; k < 4; ++k)
        callers.emplace_back([&] {
          harnolt::Options o = options(m, 3);
          o.executor = ex;
          for (std::size_t e; (e = next++) < eyes.size();) got[e] = run(shared, eyes[e], o);
        });
      for (std::thread &t : callers) t.join();
      for (std::size_t e = 0; e < eyes.size(); ++e) EXPECT_EQ(got[e], fresh[e]) << "observer " << e;
    }
  }
}

// The same cells in every type and layout the view takes (16-bit unsigned
// and signed, 32-bit integer and float; flat, with a longer row stride, or
// by row pointers; the result flat, strided or by rows) give the same grid.
TEST(Api, EveryCellTypeAndLayoutGivesTheSameGrid) {
  const std::int64_t rows = 40, cols = 57, stride = 64;
  const std::vector<float> z = rolling(rows, cols, 3);
  std::vector<std::uint16_t> u16(static_cast<std::size_t>(rows * stride));
  std::vector<std::int16_t> i16(static_cast<std::size_t>(rows * stride));
  std::vector<std::int32_t> i32(static_cast<std::size_t>(rows * stride));
  std::vector<float> f32(static_cast<std::size_t>(rows * stride));
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) {
      const float v = z[static_cast<std::size_t>(r * cols + c)];
      const std::size_t k = static_cast<std::size_t>(r * stride + c);
      u16[k] = static_cast<std::uint16_t>(v), i16[k] = static_cast<std::int16_t>(v - 600);
      i32[k] = static_cast<std::int32_t>(v), f32[k] = v;
    }
  struct Layout {
    const char *what;
    harnolt::CellType type;
    const void *base;
    std::size_t bytes;
    bool shifted;  // elevations 600 lower: the same grid for either method
  } layouts[] = {{"uint16", harnolt::CellType::uint16, u16.data(), 2, false},
                 {"int16", harnolt::CellType::int16, i16.data(), 2, true},
                 {"int32", harnolt::CellType::int32, i32.data(), 4, false},
                 {"float32", harnolt::CellType::float32, f32.data(), 4, false}};
  const harnolt::Observer eye{13, 29, 1.5};
  for (harnolt::Method m : {harnolt::Method::line_of_sight, harnolt::Method::walk}) {
    const harnolt::Terrain flat(float_view(z, rows, cols));
    const std::vector<unsigned char> want = run(flat, eye, options(m, 2));
    for (const Layout &l : layouts)
      for (bool by_rows : {false, true}) {
        SCOPED_TRACE(testing::Message() << l.what << (by_rows ? " by row pointers" : " strided")
                                        << (m == harnolt::Method::walk ? ", walk" : ", line of sight"));
        harnolt::TerrainView v = float_view(z, rows, cols);
        v.type = l.type;
        std::vector<const void *> row_ptrs;
        for (std::int64_t r = 0; r < rows; ++r)
          row_ptrs.push_back(static_cast<const char *>(l.base) + static_cast<std::size_t>(r * stride) * l.bytes);
        if (by_rows) {
          v.cells = nullptr;
          v.row_pointers = row_ptrs.data();
        } else {
          v.cells = l.base;
          v.row_stride = stride;
        }
        const harnolt::Terrain t(v);
        std::vector<unsigned char> out(static_cast<std::size_t>(rows * stride), 7);
        std::vector<unsigned char *> out_rows;
        for (std::int64_t r = 0; r < rows; ++r) out_rows.push_back(out.data() + r * stride);
        harnolt::ResultView rv;
        if (by_rows) rv.row_pointers = out_rows.data();
        else rv.cells = out.data(), rv.row_stride = stride;
        ASSERT_EQ(harnolt::viewshed(t, eye, options(m, 2), rv), harnolt::Status::ok);
        std::vector<unsigned char> got;
        for (std::int64_t r = 0; r < rows; ++r) got.insert(got.end(), out_rows[static_cast<std::size_t>(r)], out_rows[static_cast<std::size_t>(r)] + cols);
        EXPECT_EQ(got, want);
        // Past the end of each row the result is left alone.
        for (std::int64_t r = 0; r < rows; ++r) EXPECT_EQ(out[static_cast<std::size_t>(r * stride + cols)], 7);
      }
  }
}

// A nodata value, or NaN, has no elevation: the line of sight gives such
// targets their verdict, and an observer on one is refused.
TEST(Api, NodataCellsByValueOrNaN) {
  //  . . . .      the 4 x 4 terrain at 100, one cell nodata (-9999 or NaN)
  //  . . X .
  //  . . . .
  //  O . . .
  for (bool nan : {false, true}) {
    std::vector<float> z(16, 100.0f);
    z[6] = nan ? NAN : -9999;
    harnolt::TerrainView v = float_view(z, 4, 4);
    v.has_nodata = !nan;
    v.nodata = -9999;
    const harnolt::Terrain t(v);
    EXPECT_TRUE(t.is_nodata(1, 2));
    EXPECT_TRUE(std::isnan(t.elevation(1, 2)));
    const std::vector<unsigned char> out = run(t, {3, 0, 1}, options(harnolt::Method::line_of_sight, 1));
    EXPECT_EQ(out[6], harnolt::no_elevation);
    std::vector<unsigned char> g(16);
    EXPECT_EQ(harnolt::viewshed(t, {1, 2}, {}, {g.data()}), harnolt::Status::bad_observer);
    EXPECT_EQ(harnolt::viewshed(t, {1, 2}, options(harnolt::Method::walk, 1), {g.data()}), harnolt::Status::bad_observer);
  }
}

// Every input the engine cannot work on comes back as a status, never as
// a crash or a result.
TEST(Api, BadInputsComeBackAsStatuses) {
  std::vector<float> z(12, 5.0f);
  std::vector<unsigned char> g(12);
  const auto status = [&](harnolt::TerrainView v, harnolt::Observer e, harnolt::Options o, harnolt::ResultView out) {
    const harnolt::Terrain t(v);
    return harnolt::viewshed(t, e, o, out);
  };
  const harnolt::TerrainView ok = float_view(z, 3, 4);
  const harnolt::Options los, walk = options(harnolt::Method::walk, 1);
  using S = harnolt::Status;
  struct Case {
    const char *what;
    harnolt::TerrainView v;
    harnolt::Observer e;
    harnolt::Options o;
    bool no_result;
    S want;
  };
  std::vector<Case> cases;
  const auto with = [&](auto change) {
    harnolt::TerrainView v = ok;
    change(v);
    return v;
  };
  cases.push_back({"no rows", with([](auto &v) { v.rows = 0; }), {0, 0}, los, false, S::bad_terrain});
  cases.push_back({"no cells", with([](auto &v) { v.cells = nullptr; }), {0, 0}, los, false, S::bad_terrain});
  cases.push_back({"stride shorter than a row", with([](auto &v) { v.row_stride = 3; }), {0, 0}, los, false, S::bad_terrain});
  cases.push_back({"zero pixel width", with([](auto &v) { v.pixel_width = 0; }), {0, 0}, los, false, S::bad_terrain});
  cases.push_back({"pixel height NaN", with([](auto &v) { v.pixel_height = NAN; }), {0, 0}, los, false, S::bad_terrain});
  cases.push_back({"cells beyond 64 bits", with([](auto &v) { v.rows = v.cols = std::int64_t{1} << 40; }), {0, 0}, los,
                   false, S::too_large});
  cases.push_back({"walk wider than 32 bits", with([](auto &v) { v.rows = 1, v.cols = std::int64_t{1} << 33; }), {0, 0},
                   walk, false, S::too_large});
  cases.push_back({"observer row below", ok, {-1, 0}, los, false, S::bad_observer});
  cases.push_back({"observer column past the end", ok, {0, 4}, walk, false, S::bad_observer});
  harnolt::Options bad = los;
  bad.curvature = INFINITY;
  cases.push_back({"curvature infinite", ok, {1, 1}, bad, false, S::bad_options});
  bad = los;
  bad.max_distance = -5;
  cases.push_back({"negative range", ok, {1, 1}, bad, false, S::bad_options});
  cases.push_back({"height NaN", ok, {1, 1, NAN}, los, false, S::bad_options});
  cases.push_back({"no result", ok, {1, 1}, los, true, S::bad_options});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status(c.v, c.e, c.o, c.no_result ? harnolt::ResultView{} : harnolt::ResultView{g.data()}), c.want);
  }
  for (S s : {S::ok, S::bad_terrain, S::bad_observer, S::bad_options, S::too_large, S::cancelled, S::out_of_memory})
    EXPECT_STRNE(harnolt::status_text(s), "unknown status");
}

// Progress comes in growing shares ending at 1, one call at a time; the walk
// reports every row once, in order.
TEST(Api, ProgressGrowsAndTheWalkReportsEveryRow) {
  const std::int64_t rows = 300, cols = 200;
  const std::vector<float> z = rolling(rows, cols, 11);
  const harnolt::Terrain t(float_view(z, rows, cols));
  for (harnolt::Method m : {harnolt::Method::line_of_sight, harnolt::Method::walk}) {
    harnolt::Options o = options(m, 8);
    std::vector<double> shares;
    std::atomic<int> inside{0};
    bool overlapped = false;
    o.progress = [&](double share) {
      overlapped = overlapped || inside.fetch_add(1) != 0;
      shares.push_back(share);
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow callback, as a GUI's
      inside.fetch_sub(1);
      return true;
    };
    run(t, {150, 100, 2}, o);
    EXPECT_FALSE(overlapped);
    ASSERT_FALSE(shares.empty());
    EXPECT_EQ(shares.back(), 1.0);
    for (std::size_t k = 1; k < shares.size(); ++k) EXPECT_LT(shares[k - 1], shares[k]);
    if (m == harnolt::Method::walk) {
      ASSERT_EQ(shares.size(), static_cast<std::size_t>(rows) + 1);
      for (std::int64_t i = 0; i < rows; ++i) EXPECT_EQ(std::lround(shares[static_cast<std::size_t>(i)] * rows), i);
    }
  }
}

// A progress callback that says stop ends a large run promptly, with the
// cancelled status and no call after it: far sooner than the whole run.
TEST(Api, CancellingFromProgressStopsALargeRunPromptly) {
  const std::int64_t n = 1500;
  std::vector<float> z(static_cast<std::size_t>(n * n), 100.0f);  // flat: every target's line is walked to the end
  for (std::size_t k = 0; k < z.size(); ++k) z[k] += static_cast<float>(k % 7);
  const harnolt::Terrain t(float_view(z, n, n));
  for (harnolt::Method m : {harnolt::Method::line_of_sight, harnolt::Method::walk}) {
    SCOPED_TRACE(m == harnolt::Method::walk ? "walk" : "line of sight");
    harnolt::Options o = options(m, 4);
    o.walk_skip = harnolt::Options::WalkSkip::off;
    std::vector<unsigned char> out(z.size());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(harnolt::viewshed(t, {n / 2, n / 2, 2}, o, {out.data()}), harnolt::Status::ok);
    const double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int calls_after = 0;
    bool said_stop = false;
    std::chrono::steady_clock::time_point stop_at;
    o.progress = [&](double share) {
      if (said_stop) ++calls_after;
      if (share < 0.05) return true;
      said_stop = true;
      stop_at = std::chrono::steady_clock::now();
      return false;
    };
    EXPECT_EQ(harnolt::viewshed(t, {n / 2, n / 2, 2}, o, {out.data()}), harnolt::Status::cancelled);
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_at).count();
    EXPECT_TRUE(said_stop);
    EXPECT_EQ(calls_after, 0);
    std::printf("whole run %.3f s; returned %.4f s after the stop\n", whole, after);
    EXPECT_LT(after, 0.5 * whole + 0.02);  // lenient: the machine may be shared
  }
}

// The child of OutOfMemoryIsAStatus, a fresh process (a forked one keeps
// its parent's malloc arenas, which grow within address space they hold
// already): the caller's 18 MB of cells fit under the limit, the engine's
// own grids do not. Exits 0 when the run came back out of memory.
int out_of_memory_child(const char *method) {
  const std::int64_t n = 3000;
  const bool walk = std::strcmp(method, "walk") == 0;
  std::vector<std::uint16_t> z(static_cast<std::size_t>(n * n), 100);
  // The walk reads 16-bit cells where they lie and needs little besides;
  // float cells it copies to 32-bit integers, which do not fit.
  std::vector<float> zf(walk ? z.size() : 0, 100.0f);
  harnolt::TerrainView v;
  v.cells = walk ? static_cast<const void *>(zf.data()) : static_cast<const void *>(z.data());
  v.type = walk ? harnolt::CellType::float32 : harnolt::CellType::uint16;
  v.rows = v.cols = n;
  std::vector<unsigned char> out(z.size());
  std::FILE *f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) return 10;
  std::fclose(f);
  rlimit rl{};
  getrlimit(RLIMIT_AS, &rl);
  rl.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (8u << 20);
  if (setrlimit(RLIMIT_AS, &rl) != 0) return 11;
  const harnolt::Terrain t(v);
  harnolt::Options o;
  o.method = walk ? harnolt::Method::walk : harnolt::Method::line_of_sight;
  o.threads = 1;
  const harnolt::Status s = harnolt::viewshed(t, {n / 2, n / 2}, o, {out.data()});
  return s == harnolt::Status::out_of_memory ? 0 : 20 + static_cast<int>(s);
}

const int kChild = [] {
  if (const char *m = std::getenv("HARNOLT_TEST_OUT_OF_MEMORY")) _exit(out_of_memory_child(m));
  return 0;
}();

// Under an address-space limit that leaves room for the caller's cells but
// not for the engine's own grids, either method comes back out of memory
// instead of aborting.
TEST(Api, OutOfMemoryIsAStatus) {
  if (sanitized()) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  for (const char *m : {"los", "walk"}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("HARNOLT_TEST_OUT_OF_MEMORY", m, 1);
      execl("/proc/self/exe", "harnolt_tests", "--gtest_list_tests", static_cast<char *>(nullptr));
      _exit(12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << m;
  }
}

}  // namespace
