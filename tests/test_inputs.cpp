// Hostile inputs for both front-ends: descriptors that are pipes, endless
// devices or sparse giants, rasters that are devices or pipes claiming more
// than they deliver, endless answers, names of datasets in memory, broken
// geotransforms, complex bands, scales and offsets. Each run must end with
// one message and status 1, at once, within a small memory, leaving what was
// there as it was. And the raw form's reader in-process, through each sink.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>

#include "files/raw_dem.h"
#include "harness.h"
#include "support/gdal_once.h"

namespace {

// A one-band GeoTIFF made through GDAL's API; no cells written when cells is
// empty (a sparse file).
struct Tif {
  int rows = 3, cols = 4;
  GDALDataType type = GDT_Int16;
  std::vector<double> gt = {500000, 25, 0, 4100000, 0, -25};
  std::vector<double> cells;  // empty: none written
  double scale = 1, offset = 0;
  std::vector<std::string> options;
};

void write_tif(const fs::path &p, const Tif &t) {
  gdal_once();
  char **co = nullptr;
  for (const std::string &kv : t.options) co = CSLAddString(co, kv.c_str());
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), t.cols, t.rows, 1, t.type, co);
  CSLDestroy(co);
  ASSERT_NE(ds, nullptr);
  GDALSetGeoTransform(ds, const_cast<double *>(t.gt.data()));
  GDALRasterBandH b = GDALGetRasterBand(ds, 1);
  if (t.scale != 1) GDALSetRasterScale(b, t.scale);
  if (t.offset != 0) GDALSetRasterOffset(b, t.offset);
  if (!t.cells.empty()) {
    ASSERT_EQ(GDALRasterIO(b, GF_Write, 0, 0, t.cols, t.rows, const_cast<double *>(t.cells.data()), t.cols, t.rows,
                           GDT_Float64, 0, 0),
              CE_None);
  }
  GDALClose(ds);
}

struct Outcome {
  int status = -1;  // -1: killed after the time allowed, or ended by a signal
  std::string out, err;
  long peak_mb = 0;  // the program's largest resident set, as seen while it ran
};

// The high-water mark of a running process's resident set, in MB (0 once
// it has ended). The rusage of wait4 would not do: a child started from
// this large process carries this process's mark across its exec.
long resident_peak_mb(pid_t pid) {
  std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(f);
  return kb / 1024;
}

// Runs the program in root with the answers on standard input and the
// arguments. When feed_fifo is given, that file of root is a pipe that gets
// feed's bytes and is closed once the run has its result under way. A run
// still going after the time allowed is killed: these runs end at once when
// they end right.
Outcome run(const TempRoot &root, const std::string &answers, const std::vector<std::string> &args,
            const char *feed_fifo = nullptr, const std::string &feed = "") {
  TempRoot io;
  io.write("in", answers);
  const int in = open(io.path("in").c_str(), O_RDONLY | O_CLOEXEC);
  int fifo = -1;
  if (feed_fifo != nullptr) {
    // Held open for reading and writing: the program's open finds a writer,
    // and its reads wait for more until we close it.
    fifo = open(root.path(feed_fifo).c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fifo, 0);
    EXPECT_EQ(write(fifo, feed.data(), feed.size()), static_cast<ssize_t>(feed.size()));
  }
  const pid_t pid = start_harnolt(root.dir(), in, io.path("out"), io.path("err"), args);
  close(in);
  const auto under_way = [&] {
    for (const std::string &f : root.files())
      if (f.find(".part-") != std::string::npos) return true;
    return false;
  };
  int ws = 0;
  bool ended = false;
  Outcome o;
  for (int waited_ms = 0; waited_ms < 30000; waited_ms += 2) {
    if (fifo >= 0 && under_way()) {
      close(fifo);
      fifo = -1;
    }
    o.peak_mb = std::max(o.peak_mb, resident_peak_mb(pid));
    if (waitpid(pid, &ws, WNOHANG) == pid) {
      ended = true;
      break;
    }
    usleep(2000);
  }
  if (fifo >= 0) close(fifo);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &ws, 0);
  }
  o.status = ended && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  o.out = io.read("out");
  o.err = io.read("err");
  return o;
}

// A 2 x 3 16-bit DEM, flat at 4.
const std::string kFlat = cells16({4, 4, 4, 4, 4, 4});
const std::string kFlatDescr = "2\n3\n2\n4\n4\n25\n";
const std::string kEarlier = "earlier result";

enum class Face { Dialogue, CommandLine };

struct Hostile {
  const char *what;
  Face face;
  // Makes the input in the root: the dialogue's under images/s/ (DEM
  // "flat"), the command line's in the root itself.
  std::function<void(const TempRoot &)> make;
  std::vector<std::string> argv;  // the command line's arguments after "view -q --overwrite", or the dialogue's answers
  std::string message;            // part of what the run prints
  const char *fifo = nullptr;     // a pipe the run reads, fed with fifo_bytes
  std::string fifo_bytes = {};
  long most_mb = 300;  // the largest resident set allowed
};

void fifo_at(const TempRoot &root, const std::string &rel) {
  fs::create_directories(root.path(rel).parent_path());
  ASSERT_EQ(mkfifo(root.path(rel).c_str(), 0644), 0);
}
void sparse_at(const TempRoot &root, const std::string &rel, off_t bytes) {
  root.write(rel, "");
  ASSERT_EQ(truncate(root.path(rel).c_str(), bytes), 0);
}
void link_at(const TempRoot &root, const std::string &rel, const char *to) {
  fs::create_directories(root.path(rel).parent_path());
  fs::create_symlink(to, root.path(rel));
}

// A 30000 x 30000 GeoTIFF of tiles none of which is stored: some kilobytes
// that claim 900 million cells.
void sparse_tif(const TempRoot &root) {
  Tif t;
  t.rows = t.cols = 30000;
  t.options = {"TILED=YES", "SPARSE_OK=TRUE"};
  write_tif(root.path("dem.tif"), t);
}

std::function<void(const TempRoot &)> tif_with(std::function<void(Tif &)> change) {
  return [change](const TempRoot &root) {
    Tif t;
    t.cells.assign(12, 300);
    change(t);
    write_tif(root.path("dem.tif"), t);
  };
}

// A raw DEM of the command line: flat_m2.raw, and its descriptor.
std::function<void(const TempRoot &)> raw_with(const std::string &descriptor) {
  return [descriptor](const TempRoot &root) {
    root.write("flat_m2.raw", kFlat);
    root.write("flat_m2.txt", descriptor);
  };
}

const std::string kMemPointer = "MEM:::DATAPOINTER=0x1000,PIXELS=10,LINES=10,BANDS=1,DATATYPE=Byte";

std::vector<Hostile> hostile_inputs() {
  const double inf = INFINITY;
  const std::string answers = "3 s flat 0 0 1 1 0\n";
  return {
      // Descriptors that would hold the reading: a pipe, an endless device,
      // a sparse file of 20 GB.
      {"dialogue: a descriptor that is a pipe", Face::Dialogue,
       [](const TempRoot &r) { r.write("images/s/flat_m2.raw", kFlat), fifo_at(r, "images/s/flat_m2.txt"); },
       {answers}, "Descriptor images/s/flat_m2.txt refused: it is not a regular file."},
      {"dialogue: a sparse descriptor of 20 GB", Face::Dialogue,
       [](const TempRoot &r) { r.write("images/s/flat_m2.raw", kFlat), sparse_at(r, "images/s/flat_m2.txt", 20LL << 30); },
       {"3 s flat 0 25 0 1 1 0\n"}, "Impossible dimensions: lines and columns must be at least 1."},
      {"command line: a descriptor that is a pipe", Face::CommandLine,
       [](const TempRoot &r) { r.write("flat_m2.raw", kFlat), fifo_at(r, "flat_m2.txt"); },
       {"--cell", "1,1", "flat_m2.raw", "out.tif"}, "harnolt: the descriptor flat_m2.txt is not a regular file\n"},
      {"command line: a descriptor linked to /dev/zero", Face::CommandLine,
       [](const TempRoot &r) { r.write("flat_m2.raw", kFlat), link_at(r, "flat_m2.txt", "/dev/zero"); },
       {"--cell", "1,1", "flat_m2.raw", "out.tif"}, "harnolt: the descriptor flat_m2.txt is not a regular file\n"},
      {"command line: a sparse descriptor of 20 GB", Face::CommandLine,
       [](const TempRoot &r) { r.write("flat_m2.raw", kFlat), sparse_at(r, "flat_m2.txt", 20LL << 30); },
       {"--cell", "1,1", "flat_m2.raw", "out.tif"}, "gives no rows or columns (0 x 0)"},
      // Rasters: an endless device, and a pipe that claims a huge grid and
      // delivers 10 bytes.
      {"dialogue: a raster linked to /dev/zero", Face::Dialogue,
       [](const TempRoot &r) {
         r.write("images/s/flat_m2.txt", kFlatDescr), link_at(r, "images/s/flat_m2.raw", "/dev/zero");
       },
       {answers}, "DEM images/s/flat_m2.raw refused: it is neither a regular file nor a pipe."},
      {"command line: a raster linked to /dev/zero", Face::CommandLine,
       [](const TempRoot &r) { r.write("flat_m2.txt", kFlatDescr), link_at(r, "flat_m2.raw", "/dev/zero"); },
       {"--cell", "1,1", "flat_m2.raw", "out.tif"}, "harnolt: flat_m2.raw is neither a regular file nor a pipe\n"},
      {"dialogue: a pipe of 10 bytes claiming 16384 x 20000", Face::Dialogue,
       [](const TempRoot &r) {
         r.write("images/s/flat_m2.txt", "16384\n20000\n2\n0\n0\n25\n"), fifo_at(r, "images/s/flat_m2.raw");
       },
       {answers}, "DEM images/s/flat_m2.raw too short: 655360000 bytes expected, 10 found.", "images/s/flat_m2.raw",
       std::string(10, '\x01'), 200},
      {"command line: a pipe of 10 bytes claiming 16384 x 20000", Face::CommandLine,
       [](const TempRoot &r) { r.write("flat_m2.txt", "16384\n20000\n2\n0\n0\n25\n"), fifo_at(r, "flat_m2.raw"); },
       {"--cell", "1,1", "--of", "raw", "flat_m2.raw", "out.raw"},
       "harnolt: flat_m2.raw is too short: 655360000 bytes expected, 10 found\n", "flat_m2.raw",
       std::string(10, '\x01'), 200},
      // An answer of 128 MB: its first 4095 characters are the folder, the
      // rest is dropped, not taken as the next answers.
      {"dialogue: an endless answer word", Face::Dialogue, [](const TempRoot &) {},
       {"3 " + std::string(128 << 20, 'f') + " flat 0\n"},
       "File images/" + std::string(4095, 'f') + "/flat_m2.raw unknown", nullptr, "", 32},
      // A GDAL input that claims what it does not hold.
      {"command line: a sparse GeoTIFF of 30000 x 30000 with no block stored", Face::CommandLine, sparse_tif,
       {"--cell", "1,1", "dem.tif", "out.tif"}, "harnolt: dem.tif holds no data: its band 1 has no stored blocks\n",
       nullptr, "", 200},
      // Datasets in this process's memory.
      {"command line: a memory pointer", Face::CommandLine, [](const TempRoot &) {},
       {"--cell", "1,1", kMemPointer, "out.tif"},
       "harnolt: INPUT '" + kMemPointer + "' names a dataset in memory; harnolt reads rasters from files\n"},
      {"command line: a VRT file whose source is a memory pointer", Face::CommandLine,
       [](const TempRoot &r) {
         r.write("dem.vrt", "<VRTDataset rasterXSize=\"10\" rasterYSize=\"10\"><VRTRasterBand dataType=\"Byte\" "
                            "band=\"1\"><SimpleSource><SourceFilename>" +
                                kMemPointer + "</SourceFilename><SourceBand>1</SourceBand></SimpleSource>"
                                              "</VRTRasterBand></VRTDataset>\n");
       },
       {"--cell", "1,1", "dem.vrt", "out.tif"}, "harnolt: dem.vrt holds no data"},
      {"command line: a file in GDAL's memory", Face::CommandLine, [](const TempRoot &) {},
       {"--cell", "1,1", "/vsimem/dem.tif", "out.tif"}, "'/vsimem/dem.tif' names a file in memory"},
      // Pixel sizes no DEM has, for either method; the walk's raw result
      // would record the pixel size.
      {"command line: a pixel size of 1e302", Face::CommandLine, tif_with([](Tif &t) { t.gt[1] = 1e302, t.gt[5] = -1e302; }),
       {"--cell", "1,1", "--method", "los", "dem.tif", "out.tif"},
       "harnolt: the geotransform of dem.tif gives a pixel size of 1.0000000000000001e+302 x "
       "1.0000000000000001e+302; a pixel size lies between 1e-09 and 1e+09\n"},
      {"command line: a pixel size of 1e302 for the walk's raw result", Face::CommandLine,
       tif_with([](Tif &t) { t.gt[1] = 1e302, t.gt[5] = -1e302; }),
       {"--cell", "1,1", "--of", "raw", "dem.tif", "out.raw"}, "a pixel size lies between 1e-09 and 1e+09\n"},
      {"command line: an infinite pixel size", Face::CommandLine, tif_with([inf](Tif &t) { t.gt[1] = inf; }),
       {"--cell", "1,1", "--method", "los", "dem.tif", "out.tif"},
       "harnolt: the geotransform of dem.tif is not finite; a pixel size lies between 1e-09 and 1e+09\n"},
      {"command line: a pixel size of 1e-320", Face::CommandLine,
       tif_with([](Tif &t) { t.gt[1] = 1e-320, t.gt[5] = -1e-320; }), {"--cell", "1,1", "--method", "los", "dem.tif", "out.tif"},
       "a pixel size lies between 1e-09 and 1e+09\n"},
      {"command line: a pixel size of 0 with --pos", Face::CommandLine, tif_with([](Tif &t) { t.gt[5] = 0; }),
       {"--pos", "500030,4100000", "dem.tif", "out.tif"}, "gives a pixel size of 25 x 0;"},
      {"command line: a raw descriptor's pixel size of 2e9", Face::CommandLine, raw_with("2\n3\n2\n4\n4\n2000000000\n"),
       {"--cell", "1,1", "--method", "los", "flat_m2.raw", "out.tif"},
       "harnolt: the descriptor flat_m2.txt gives a pixel size of 2000000000; a pixel size lies between 1e-09 and "
       "1e+09\n"},
      // Bands that hold no elevations as they stand.
      {"command line: a complex band", Face::CommandLine, tif_with([](Tif &t) { t.type = GDT_CInt16; }),
       {"--cell", "1,1", "dem.tif", "out.tif"},
       "harnolt: band 1 of dem.tif holds complex values (CInt16); elevations are real numbers\n"},
      {"command line: a scale of 0", Face::CommandLine, tif_with([](Tif &t) { t.scale = 0; }),
       {"--cell", "1,1", "--method", "los", "dem.tif", "out.tif"},
       "harnolt: band 1 of dem.tif has a scale of 0 and an offset of 0; elevations need a finite scale other than 0 "
       "and a finite offset\n"},
      {"command line: a scale that takes elevations beyond any float", Face::CommandLine,
       tif_with([](Tif &t) { t.scale = 1e305; }), {"--cell", "1,1", "--method", "los", "dem.tif", "out.tif"},
       "harnolt: the cell 0,0 of dem.tif, 300 scaled by 9.9999999999999994e+304 and offset by 0, is no finite "
       "elevation\n"},
  };
}

TEST(HostileInputs, RefusedAtOnceWithOneMessageAndNothingLost) {
  for (const Hostile &c : hostile_inputs()) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    // An earlier result, which a run that went on would replace.
    std::map<std::string, std::string> earlier;
    if (c.face == Face::Dialogue) {
      earlier = {{"images/s/flat_harnolt.raw", kEarlier}, {"images/s/flat_harnolt.txt", kEarlier}};
    } else {
      const std::string &out = c.argv.back();
      earlier[out] = kEarlier;
      if (out.ends_with(".raw")) earlier[out.substr(0, out.size() - 4) + ".txt"] = kEarlier;
    }
    for (const auto &[name, bytes] : earlier) root.write(name, bytes);
    c.make(root);
    const std::vector<std::string> before = root.files();

    std::vector<std::string> args;
    std::string answers;
    if (c.face == Face::Dialogue) {
      answers = c.argv.front();
    } else {
      args = {"view", "-q", "--overwrite"};
      args.insert(args.end(), c.argv.begin(), c.argv.end());
    }
    const Outcome o = run(root, answers, args, c.fifo, c.fifo_bytes);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE((o.out + o.err).find(c.message), std::string::npos) << o.err;
    if (c.face == Face::CommandLine) {
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    // Under AddressSanitizer the dialogue's grids are rows of the heap,
    // zeroed as they are allocated: memory says nothing there.
    if (!sanitized()) {
      EXPECT_LE(o.peak_mb, c.most_mb);
    }
    EXPECT_EQ(root.files(), before);
    for (const auto &[name, bytes] : earlier) EXPECT_EQ(root.read(name), bytes) << name;
  }
}

// A DEM stored in centimetres above 1000 m (scale 0.01, offset 1000), or in
// centimetres below 1000 m (scale -0.01, as depths are stored), is the DEM in
// metres: both methods see the same cells from it. The rolling relief below
// hides cells from either method. Stored values taken as they stand would
// show: for the line of sight the eye's 2 m would be 2 cm, and the depths
// would turn the terrain upside down for the walk.
TEST(BandScaleAndOffset, CentimetresGiveTheViewshedOfMetres) {
  const int rows = 40, cols = 50;
  std::vector<double> metres(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      metres[static_cast<std::size_t>(r) * cols + c] =
          std::round(1040 + 30 * std::sin(r * 0.31) * std::cos(c * 0.23) + 7 * std::sin(r * c * 0.05));
  TempRoot root;
  Tif m;
  m.rows = rows, m.cols = cols, m.cells = metres;
  write_tif(root.path("m.tif"), m);
  for (const double scale : {0.01, -0.01}) {
    Tif cm = m;
    cm.type = GDT_Int32, cm.scale = scale, cm.offset = 1000;
    for (double &v : cm.cells) v = (v - 1000) / scale;
    write_tif(root.path("cm.tif"), cm);
    for (const char *method : {"walk", "los"}) {
      SCOPED_TRACE(testing::Message() << method << ", scale " << scale);
      std::map<std::string, std::string> seen;
      for (const char *dem : {"m.tif", "cm.tif"}) {
        std::vector<std::string> args = {"view", "-q", "--overwrite", "--method", method, "--cell", "20,25", "--of", "raw"};
        if (method == std::string("los")) args.insert(args.end(), {"--observer-height", "2"});
        args.insert(args.end(), {dem, "out.raw"});
        const RunResult r = run_harnolt_args(root.dir(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        seen[dem] = root.read("out.raw");
      }
      EXPECT_EQ(seen["cm.tif"], seen["m.tif"]);
      EXPECT_NE(seen["m.tif"].find('\0'), std::string::npos);  // some cells hidden
    }
  }
}

// ---------------------------------------------------------------------------
// The raw form's reader, in-process.

// Stored cells of every width read into every sink, from a regular file on
// 1 and 4 threads and from a pipe: 130 rows cross the bands of 64 rows a
// thread reads, 2500 columns the chunks of 1024 cells that are widened in
// place at a time; each cell holds its own index, so a cell moved or
// overwritten shows.
template <class Out>
std::vector<Out> read_back(const std::string &stored, const RawGrid &g, bool pipe, unsigned threads, RawRead &got) {
  std::vector<Out> grid(static_cast<std::size_t>(g.rows) * static_cast<std::size_t>(g.cols));
  FlatRows<Out> sink(grid.data(), g);
  if (!pipe) {
    TempRoot root;
    root.write("r.raw", stored);
    RawRaster raster;
    EXPECT_EQ(raster.open(root.path("r.raw").string()), RawDemStatus::Ok);
    got = read_raw_rows(raster.fd(), g, sink, threads);
    return grid;
  }
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < stored.size();) {
      const ssize_t n = write(fds[1], stored.data() + at, std::min<std::size_t>(stored.size() - at, 7777));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    close(fds[1]);
  });
  got = read_raw_rows(fds[0], g, sink, threads);
  writer.join();
  close(fds[0]);
  return grid;
}

TEST(RawForm, CellsOfEveryWidthThroughEverySink) {
  const RawGrid shapes[] = {{130, 2500, 1}, {130, 2500, 2}, {130, 2500, 4}, {1, 1, 2}, {3, 1, 4}};
  for (const RawGrid &g : shapes) {
    std::string stored;
    std::vector<std::int64_t> value;
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(g.rows) * g.cols; ++k) {
      // Unsigned 8 and 16 bits, signed 32 bits: the top values and negatives show a wrong sign.
      const std::int64_t v = g.width == 1 ? k % 256 : g.width == 2 ? (k * 37) % 65536 : (k % 2 ? -k * 1000 : k * 997);
      value.push_back(v);
      for (int b = 0; b < g.width; ++b) stored += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * b)) & 0xFF);
    }
    for (const auto &[pipe, threads] : {std::pair{false, 1u}, std::pair{false, 4u}, std::pair{true, 4u}}) {
      SCOPED_TRACE(testing::Message() << g.rows << " x " << g.cols << " of " << g.width << " bytes, "
                                      << (pipe ? "a pipe" : "a file") << ", " << threads << " threads");
      RawRead got;
      if (g.width == 1) {
        const std::vector<std::uint8_t> bytes = read_back<std::uint8_t>(stored, g, pipe, threads, got);
        EXPECT_EQ(got.status, RawDemStatus::Ok);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), value.begin()));
      }
      const std::vector<std::int32_t> ints = read_back<std::int32_t>(stored, g, pipe, threads, got);
      EXPECT_EQ(got.status, RawDemStatus::Ok);
      EXPECT_TRUE(std::equal(ints.begin(), ints.end(), value.begin()));
      const std::vector<float> floats = read_back<float>(stored, g, pipe, threads, got);
      EXPECT_EQ(got.status, RawDemStatus::Ok);
      EXPECT_TRUE(std::equal(floats.begin(), floats.end(), value.begin(),
                             [](float f, std::int64_t v) { return f == static_cast<float>(v); }));
    }
  }
}

// A raster that ends early reports the bytes it held, from a file (the
// earliest band that ended short) and from a pipe.
TEST(RawForm, ShortRasterReportsTheBytesItHeld) {
  const RawGrid g{200, 10, 2};
  const std::string stored(2 * 10 * 150 + 3, '\x01');  // 150 rows and a half cell
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "a pipe" : "a file");
    RawRead got;
    read_back<std::int32_t>(stored, g, pipe, 4, got);
    EXPECT_EQ(got.status, RawDemStatus::Short);
    EXPECT_EQ(got.found, stored.size());
  }
}

// A pipe's rows are made resident ahead only as far as the pipe has
// delivered already: a pipe that claims a huge grid costs what it brings.
TEST(RawForm, PipeRowsAreMadeResidentNoFurtherThanTheyCame) {
  struct Counting final : RowSink {
    std::vector<char> row_storage;
    std::vector<std::pair<int, int>> aheads;
    int done_rows = 0;
    void *row(int) override { return row_storage.data(); }
    void done(int, int r1) override { done_rows = std::max(done_rows, r1); }
    void ahead(int r0, int r1) override {
      aheads.emplace_back(r0, r1);
      EXPECT_GE(done_rows, r1 - r0);
    }
  };
  for (int delivered : {0, 10, 300, 5000, 40000}) {
    SCOPED_TRACE(delivered);
    const RawGrid g{100000, 4, 1};
    Counting sink;
    sink.row_storage.resize(4);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
      const std::string bytes(static_cast<std::size_t>(delivered) * 4, '\x02');
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      close(fds[1]);
    });
    const RawRead got = read_raw_rows(fds[0], g, sink, 2);
    writer.join();
    close(fds[0]);
    EXPECT_EQ(got.status, RawDemStatus::Short);
    EXPECT_EQ(got.found, static_cast<std::uint64_t>(delivered) * 4);
    int furthest = 0;
    for (const auto &[r0, r1] : sink.aheads) furthest = std::max(furthest, r1);
    EXPECT_LE(furthest, std::max(2 * delivered, 1));
  }
}

}  // namespace
