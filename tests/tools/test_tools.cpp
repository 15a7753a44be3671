// The helper tools, driven as a user runs them: make_sample writes a DEM,
// render_png turns a DEM and a result into a PNG, decoded here again with libpng.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "harness.h"
#include "render.h"

// These tests spawn the real tool binaries in a temporary folder and judge them by exit status,
// captured streams and the files they leave. The rendering tests first write a small DEM and
// result pair with known contents, so the colour of a pixel can be worked out from its cell.
// Pictures come back as plain RGB arrays, and 16-bit rasters are scanned for their lowest and
// highest values, so expectations do not rest on what a tool reports about itself. The last test
// chains sample, dialogue and picture, each step reading files the step before wrote.
extern char **environ;

namespace {

// Runs a program with arguments in cwd, standard streams through files.
RunResult run(const fs::path &cwd, const std::vector<std::string> &args) {
  // The captured streams get a temporary root of their own, so they never show up in the file
  // listing of the root under test.
  TempRoot io;
  const fs::path out = io.path("stdout"), err = io.path("stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts in cwd, so relative file arguments such as site/out.png resolve there and not
  // in the test's own directory.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> full = args;
  // The program path is made absolute against the parent's directory, because the child changes
  // directory before it is executed and a relative path would then point elsewhere.
  full[0] = fs::absolute(full[0]).string();
  // The pointers refer to the strings held in full, so full must stay alive and unchanged until
  // the spawn call. The closing null pointer marks the end of the list.
  std::vector<char *> argv;
  for (auto &a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  int ws = 0;
  waitpid(pid, &ws, 0);
  RunResult r;
  // The streams are read only after waitpid has returned, when the child can write no more.
  r.out = io.read("stdout");
  r.err = io.read("stderr");
  // A child that did not exit normally, for instance one killed by a signal, is reported as -1,
  // which no real exit code (0 to 255) can equal.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

struct Png {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // Takes the column first, then the row, and does no bounds check. Pixels are stored row by row
  // at three bytes each: in a picture 14 wide, x = 3, y = 2 starts at byte (2 * 14 + 3) * 3 = 93.
  tools::Rgb at(int x, int y) const {
    const std::size_t k = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[k], rgb[k + 1], rgb[k + 2]};
  }
};

Png decode(const fs::path &file) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&pi, file.c_str())) throw std::runtime_error(pi.message);
  // The format must be set between the two libpng calls: it makes libpng convert whatever the file
  // holds to three bytes per pixel, and PNG_IMAGE_SIZE below depends on it.
  pi.format = PNG_FORMAT_RGB;
  Png p;
  p.width = static_cast<int>(pi.width);
  p.height = static_cast<int>(pi.height);
  p.rgb.resize(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, p.rgb.data(), 0, nullptr)) throw std::runtime_error(pi.message);
  return p;
}

const std::string kEnglishTrailer = "\n\n\tObservation point coordinates : \n\t\tline   : 2 \n\t\tcolumn : 3 \n\n\tBackground value = 255 \n";
const std::string kFrenchTrailer = "\n\n\tCoordonnees du point d'observation : \n\t\tligne   : 2 \n\t\tcolonne : 3 \n\n\tValeur du fond = 0 \n";
// The observer position repeats the line and column in both trailers, counted from zero. Change
// them together, or the cross will be expected in the wrong cell.
constexpr int kRows = 10, kCols = 14, kObsRow = 2, kObsCol = 3;

// Two of the five remainders count as visible, so any five neighbouring cells in a row hold two
// visible ones, and 56 of the 140 cells are visible in all. Cell (0, 2) gives 6 % 5 = 1, visible;
// cell (9, 13) gives 102 % 5 = 2, hidden.
bool visible_at(int r, int c) { return (r * 7 + c * 3) % 5 < 2; }

// A flat 10 x 14 DEM, so every cell has the same shade, and a result with a
// scattered pattern of visible cells.
void write_fixture(const TempRoot &root, int bytes, const std::string &trailer, unsigned char background) {
  const int n = kRows * kCols;
  if (bytes == 2) {
    root.write("site/flat_m2.raw", cells16(std::vector<unsigned>(n, 640)));
    root.write("site/flat_m2.txt", "10\n14\n2\n640\n640\n25\n");
  } else {
    root.write("site/flat_m4.raw", cells32(std::vector<int>(n, -35)));
    root.write("site/flat_m4.txt", "10\n14\n4\n-35\n-35\n25\n");
  }
  // Visible cells are stored as 1 and the others as the background value, which has to agree with
  // the one named in the trailer.
  std::string cells;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) cells += static_cast<char>(visible_at(r, c) ? 1 : background);
  root.write("site/flat_harnolt.raw", cells);
  root.write("site/flat_harnolt.txt", "10\n14\n1\n0\n255\n25\n" + trailer);
}

struct RenderCase {
  const char *name;
  int bytes;
  int scale;
  std::string trailer;
  unsigned char background;
  // Must be true when the trailer is empty, since the observer's position then has no other
  // source.
  bool observer_on_command_line;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of a dump of the struct's bytes.
void PrintTo(const RenderCase &c, std::ostream *os) { *os << c.name; }

class RenderPng : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderPng, DrawsReliefVisibleCellsAndObserver) {
  const RenderCase &tc = GetParam();
  TempRoot root;
  write_fixture(root, tc.bytes, tc.trailer, tc.background);
  std::vector<std::string> args{RENDER_PNG_BIN, "--scale", std::to_string(tc.scale)};
  if (tc.observer_on_command_line) args.insert(args.end(), {"--observer", "2", "3"});
  args.insert(args.end(), {tc.bytes == 2 ? "site/flat_m2.raw" : "site/flat_m4.raw", "site/flat_harnolt.raw", "site/out.png"});
  const RunResult r = run(root.dir(), args);
  ASSERT_EQ(r.status, 0) << r.err;

  const Png png = decode(root.path("site/out.png"));
  ASSERT_EQ(png.width, kCols * tc.scale);
  ASSERT_EQ(png.height, kRows * tc.scale);

  // A hidden cell well away from the cross gives the grey of flat ground.
  const tools::Rgb grey = png.at(13 * tc.scale, 9 * tc.scale);
  // Guards the choice of reference pixel: if the pattern changed and made this cell visible, the
  // grey taken from it would already be tinted.
  ASSERT_FALSE(visible_at(9, 13));
  EXPECT_EQ(grey.r, grey.g);
  EXPECT_EQ(grey.g, grey.b);
  EXPECT_GT(grey.r, 60);  // lit, not black
  // One channel of the visible colour laid over the grey. The comparison below is exact, so this
  // rounding to the nearest integer has to match the renderer's to the last unit.
  auto blend = [&](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::lround(tools::kVisibleAlpha * v + (1 - tools::kVisibleAlpha) * grey.r));
  };
  const tools::Rgb tinted{blend(tools::kVisible.r), blend(tools::kVisible.g), blend(tools::kVisible.b)};

  // Every pixel of every cell beyond the cross's reach: grey when hidden,
  // the visible colour over that grey when visible.
  for (int y = 0; y < png.height; ++y)
    for (int x = 0; x < png.width; ++x) {
      // Integer division maps a pixel back to its cell: at scale 3, x = 41 belongs to column 13.
      const int r = y / tc.scale, c = x / tc.scale;
      // Skips a cell only when it is within six of the observer in both directions. Clipped at the
      // border that is rows 0 to 8 and columns 0 to 9, which leaves 50 of the 140 cells to check.
      if (std::abs(r - kObsRow) <= 6 && std::abs(c - kObsCol) <= 6) continue;
      ASSERT_EQ(png.at(x, y), visible_at(r, c) ? tinted : grey) << "cell " << r << ", " << c;
    }

  // The red cross covers the whole observation cell and reaches along its row.
  for (int dy = 0; dy < tc.scale; ++dy)
    for (int dx = 0; dx < tc.scale; ++dx)
      EXPECT_EQ(png.at(kObsCol * tc.scale + dx, kObsRow * tc.scale + dy), tools::kMarker);
  // Tests the middle pixel of the cell three columns to the right; at scale 3 that is x = 19, y =
  // 7.
  EXPECT_EQ(png.at((kObsCol + 3) * tc.scale + tc.scale / 2, kObsRow * tc.scale + tc.scale / 2), tools::kMarker);
}

// The cases vary cell width, scale, trailer language and background together. The lambda turns
// each name into part of the test name, so names must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderPng,
    ::testing::Values(RenderCase{"Dem16EnglishTrailer", 2, 1, kEnglishTrailer, 255, false},
                      RenderCase{"Dem32FrenchTrailerScale3", 4, 3, kFrenchTrailer, 0, false},
                      RenderCase{"NoTrailerObserverGiven", 2, 2, "", 255, true}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadCase {
  const char *name;
  const char *file;      // fixture file to replace, or "" to keep all
  std::string contents;  // its new contents
  std::vector<std::string> extra;  // arguments before the three file names
  const char *message;   // part of the error message
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class RenderPngRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(RenderPngRefuses, BadInputFailsAndLeavesTheOldPicture) {
  const BadCase &tc = GetParam();
  TempRoot root;
  write_fixture(root, 2, kEnglishTrailer, 255);
  if (*tc.file) {
    // The text <missing> is a marker, not contents: it deletes the fixture file.
    if (tc.contents == "<missing>") fs::remove(root.path(tc.file));
    else root.write(tc.file, tc.contents);
  }
  root.write("site/out.png", "previous picture");
  // Listed after the old picture is written, so that picture belongs to the expected set and any
  // extra or lost file shows up as a difference.
  const std::vector<std::string> before = root.files();

  std::vector<std::string> args{RENDER_PNG_BIN};
  args.insert(args.end(), tc.extra.begin(), tc.extra.end());
  args.insert(args.end(), {"site/flat_m2.raw", "site/flat_harnolt.raw", "site/out.png"});
  const RunResult r = run(root.dir(), args);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(tc.message), std::string::npos) << r.err;
  EXPECT_EQ(root.read("site/out.png"), "previous picture");
  EXPECT_EQ(root.files(), before);  // no temporary left behind
}

// Each case breaks one thing and keeps the rest valid, so the expected message can be tied to it.
// ShortDem has 139 cells, 278 bytes instead of 280; ResultOfOtherSize claims 9 x 14 = 126 cells
// over a 140-byte raster; ResultNotTwoValued keeps the right 140 bytes but ends in a 7, neither 1
// nor the background 255. ObserverOutside asks for row 10 where the last is 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderPngRefuses,
    ::testing::Values(
        BadCase{"MissingDem", "site/flat_m2.raw", "<missing>", {}, "cannot open DEM raster"},
        BadCase{"ShortDem", "site/flat_m2.raw", cells16(std::vector<unsigned>(139, 640)), {}, "holds 278 bytes"},
        BadCase{"FiveFieldDescriptor", "site/flat_m2.txt", "10\n14\n2\n640\n640\n", {}, "expected six integers"},
        BadCase{"ResultOfOtherSize", "site/flat_harnolt.txt", "9\n14\n1\n0\n255\n25\n" + kEnglishTrailer, {},
                "holds 140 bytes"},
        BadCase{"ResultNotTwoValued", "site/flat_harnolt.raw", std::string(139, '\x01') + '\x07', {}, "holds 7"},
        BadCase{"NoObserver", "site/flat_harnolt.txt", "10\n14\n1\n0\n255\n25\n", {}, "--observer"},
        BadCase{"ObserverOutside", "", "", {"--observer", "10", "0"}, "outside"},
        BadCase{"ScaleZero", "", "", {"--scale", "0"}, "scale must be"}),
    [](const auto &info) { return std::string(info.param.name); });

// Light comes from the north-west: ground facing it is brighter than flat
// ground, ground facing away darker.
TEST(RenderPngRelief, LitFromTheNorthWest) {
  TempRoot root;
  // The order matters, as the final comparisons go by index. Heights at the far corner are 700,
  // 1000 and 1300, so none goes negative before the cast to unsigned.
  const std::vector<std::pair<std::string, int>> tilts{{"away", -30}, {"flat", 0}, {"toward", 30}};
  std::vector<int> brightness;
  for (const auto &[name, step] : tilts) {
    std::vector<unsigned> z;
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 6; ++c) z.push_back(static_cast<unsigned>(1000 + step * (r + c)));  // rising to the south-east
    root.write(name + "_m2.raw", cells16(z));
    root.write(name + "_m2.txt", "6\n6\n2\n0\n0\n25\n");
    // Every cell is hidden, so the sampled pixel shows plain shade without the visible colour. The
    // observer goes in the corner, diagonally away from that pixel.
    root.write(name + "_harnolt.raw", std::string(36, '\xFF'));
    root.write(name + "_harnolt.txt", "6\n6\n1\n0\n255\n25\n" + kEnglishTrailer);
    const RunResult r = run(root.dir(), {RENDER_PNG_BIN, "--observer", "0", "0", name + "_m2.raw",
                                         name + "_harnolt.raw", name + ".png"});
    ASSERT_EQ(r.status, 0) << r.err;
    brightness.push_back(decode(root.path(name + ".png")).at(4, 4).r);
  }
  EXPECT_LT(brightness[0], brightness[1]);
  EXPECT_LT(brightness[1], brightness[2]);
}

// min, max and the first highest cell of a little-endian 16-bit raster.
struct Extremes {
  // The starting values are reversed so that the first cell replaces min; an empty raster leaves
  // them as they are.
  unsigned min = 65535, max = 0;
  std::size_t top = 0;
};
Extremes extremes(const std::string &raw) {
  Extremes e;
  for (std::size_t k = 0; k + 1 < raw.size(); k += 2) {
    // Each byte goes through unsigned char first, otherwise a byte of 0x80 or more could be
    // sign-extended and spoil the value. Bytes 0x80, 0x02 give 128 + 512 = 640.
    const unsigned v = static_cast<unsigned char>(raw[k]) | (static_cast<unsigned char>(raw[k + 1]) << 8);
    e.min = std::min(e.min, v);
    // The strict comparison keeps the first of several equal peaks, and k / 2 turns the byte
    // offset into a cell index.
    if (v > e.max) e.max = v, e.top = k / 2;
  }
  return e;
}

TEST(MakeSample, SameSeedSameBytesAndTrueDescriptor) {
  TempRoot root;
  for (const char *folder : {"a", "b"})
    ASSERT_EQ(run(root.dir(), {MAKE_SAMPLE_BIN, "--seed", "9", "--rows", "40", "--cols", "50", folder, "hill"}).status, 0);
  ASSERT_EQ(run(root.dir(), {MAKE_SAMPLE_BIN, "--seed", "10", "--rows", "40", "--cols", "50", "c", "hill"}).status, 0);

  const std::string raw = root.read("a/hill_m2.raw");
  ASSERT_EQ(raw.size(), 40u * 50 * 2);
  EXPECT_EQ(raw, root.read("b/hill_m2.raw"));
  EXPECT_NE(raw, root.read("c/hill_m2.raw"));

  const Extremes e = extremes(raw);
  // Adding to min rather than subtracting from max avoids unsigned wrap-around.
  EXPECT_LT(e.min + 500, e.max);  // real relief, not a plain
  EXPECT_EQ(root.read("a/hill_m2.txt"),
            "40\n50\n2\n" + std::to_string(e.min) + "\n" + std::to_string(e.max) + "\n25\n");
}

// The demo's committed answers put the observer on the sample's highest cell,
// and the whole chain runs: sample, dialogue, picture.
TEST(Demo, AnswersMatchTheSampleAndTheChainRuns) {
  TempRoot root;
  // No seed or size is given, so the committed answers have to match the tool's defaults; changing
  // those defaults means updating the answers too.
  const RunResult made = run(root.dir(), {MAKE_SAMPLE_BIN, "images/sample", "valley"});
  ASSERT_EQ(made.status, 0) << made.err;
  const Extremes e = extremes(root.read("images/sample/valley_m2.raw"));
  // The sample is 400 columns wide, so cell index 1203 would be row 3, column 3.
  const int top_row = static_cast<int>(e.top / 400), top_col = static_cast<int>(e.top % 400);
  EXPECT_NE(made.out.find("highest cell: row " + std::to_string(top_row) + " column " + std::to_string(top_col)),
            std::string::npos)
      << made.out;

  std::ifstream in(DEMO_ANSWERS);
  const std::string answers((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream words(answers);
  std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  // Has to be fatal, because the checks below index up to the eighth word.
  ASSERT_EQ(w.size(), 8u);
  EXPECT_EQ(w[0], "3");
  EXPECT_EQ(w[5], std::to_string(top_row));
  EXPECT_EQ(w[6], std::to_string(top_col));
  EXPECT_EQ(w[7], "1");

  ASSERT_EQ(run_harnolt(root.dir(), answers).status, 0);
  const std::string result = root.read("images/sample/valley_harnolt.raw");
  ASSERT_EQ(result.size(), 300u * 400);
  const auto seen = std::count(result.begin(), result.end(), '\x01');
  EXPECT_GT(seen, 300 * 400 / 10);  // an interesting viewshed: much seen, much hidden
  EXPECT_LT(seen, 300 * 400 * 9 / 10);

  // No --observer is passed, so the cross can only be placed from what the dialogue run wrote
  // beside its result.
  const RunResult drawn = run(root.dir(), {RENDER_PNG_BIN, "--scale", "2", "images/sample/valley_m2.raw",
                                           "images/sample/valley_harnolt.raw", "images/sample/valley_harnolt.png"});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  const Png png = decode(root.path("images/sample/valley_harnolt.png"));
  EXPECT_EQ(png.width, 800);
  EXPECT_EQ(png.height, 600);
  EXPECT_EQ(png.at(top_col * 2, top_row * 2), tools::kMarker);
}

}  // namespace
