// The four files: cells as stored, descriptors read and written, the result
// files, and nothing lost or left behind when a run fails.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dialogue/console.h"
#include "dialogue/dialogue.h"
#include "files/cell_format.h"
#include "harness.h"
#include "nrutil.h"
#include "setup/run_state.h"
#include "setup/setup.h"

namespace {

// Puts the bytes on disk under the root, then reopens them as a stdio stream. The stream passes to
// the caller: the load test hands it to the run state, where lecture has to close it, and the
// descriptor test closes it itself.
std::FILE *open_with(const TempRoot &root, const std::string &rel, const std::string &bytes, const char *mode) {
  root.write(rel, bytes);
  return std::fopen(root.path(rel).c_str(), mode);
}

// One raster and the grid it must load as. bytes is the file content as it lies on disk, which may
// be longer than the grid needs.
struct LoadCase {
  const char *what;
  int itype, nb_lig, nb_col;
  std::string bytes;
  std::vector<int> cells;  // row by row
};

// Bytes are low end first: 2C 01 is 0x012C, so 300. FF FF gives 65535 as an unsigned 16-bit cell,
// while FF FF FF FF gives -1 as a signed 32-bit one. The explicit lengths matter because a string
// built from a literal alone would stop at its first zero byte. The lowest int is written as a
// subtraction since 2147483648 does not fit an int. The last case offers 25 bytes to a 2 x 2 grid
// that takes 16.
const std::vector<LoadCase> load_cases = {
    {"16-bit cells are unsigned", 0, 1, 2, std::string("\x2C\x01\xFF\xFF", 4), {300, 65535}},
    {"32-bit cells are signed", 1, 1, 2, std::string("\x2C\x01\x00\x00\xFF\xFF\xFF\xFF", 8), {300, -1}},
    {"any format answer but 0 is 32-bit", -1, 2, 1, cells32({-2147483647 - 1, 2147483647}), {-2147483647 - 1, 2147483647}},
    {"rows in file order", 0, 2, 3, cells16({1, 2, 3, 4, 5, 6}), {1, 2, 3, 4, 5, 6}},
    {"bytes beyond the grid are ignored", 0, 1, 2, cells16({7, 8, 9, 10}), {7, 8}},
    {"32-bit, longer raster", 1, 2, 2, cells32({-1, 2, -3, 4, 99, 99}) + "x", {-1, 2, -3, 4}},
};

}  // namespace

TEST(RasterLoad, CellsAsStored) {
  for (const LoadCase &c : load_cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    RunState rs;
    rs.idiom = 3;
    rs.itype = c.itype;
    rs.nb_lig = c.nb_lig;
    rs.nb_col = c.nb_col;
    rs.descr_OK = true;
    rs.f1 = open_with(root, "dem.raw", c.bytes, "rb");
    // The allocators take columns first and then rows, yet the grid is indexed [row][column], and
    // the matching release takes the row count.
    rs.itab = imatrice(rs.nb_col, rs.nb_lig);
    // Allocated for 16-bit input alone; otherwise it stays null, which the release at the end of
    // the loop tests for.
    if (rs.itype == 0) rs.itab2 = usmatrice(rs.nb_col, rs.nb_lig);
    char *buf = nullptr;
    std::size_t len = 0;
    std::FILE *out = open_memstream(&buf, &len);
    Console con = Console::from_text("", out, stderr);
    lecture(rs, con);
    // A memory stream sets buf and len reliably only once flushed or closed, so the close must
    // come before the comparison. The buffer then belongs to the caller and is freed below.
    std::fclose(out);
    EXPECT_EQ(std::string(buf, len), "\n\n");
    std::free(buf);
    // lecture must leave no stream behind in the run state, as nothing here closes it.
    EXPECT_EQ(rs.f1, nullptr);
    std::vector<int> got;
    for (int i = 0; i < rs.nb_lig; ++i)
      for (int j = 0; j < rs.nb_col; ++j) got.push_back(rs.itab[i][j]);
    EXPECT_EQ(got, c.cells);
    frimatrice(rs.itab, rs.nb_lig);
    if (rs.itab2 != nullptr) {
      // The rows go first, one by one, because the array freed after them holds the only pointers
      // to them.
      for (int i = 0; i < rs.nb_lig; ++i) frligne(rs.itab2[i]);
      std::free(rs.itab2);  // frusmatrice would wait for a key
    }
  }
}

TEST(DescriptorRead, SixIntegersTheScanfWay) {
  struct Case {
    const char *what;
    std::string text;
    int count;
    std::vector<int> fields;  // unread fields keep their value, 77
  };
  // Line ends, tabs and blanks all separate fields alike. Reading stops at the first field that is
  // no integer: with "low" in fourth place the count is 3, and the 9 and 25 behind it are not
  // picked up.
  const std::vector<Case> cases = {
      {"six lines", "3\n4\n2\n5\n9\n25\n", 6, {3, 4, 2, 5, 9, 25}},
      {"one line", "3 4 2 5 9 25", 6, {3, 4, 2, 5, 9, 25}},
      {"Windows line ends and tabs", "3\r\n4\r\n\t2\r\n-5\r\n9\r\n25\r\n", 6, {3, 4, 2, -5, 9, 25}},
      {"text after the sixth field ignored", "3 4 2 5 9 25 rest 8\n", 6, {3, 4, 2, 5, 9, 25}},
      {"a fourth field that is no integer", "3\n4\n2\nlow\n9\n25\n", 3, {3, 4, 2, 77, 77, 77}},
      {"fewer than six", "3 4\n", 2, {3, 4, 77, 77, 77, 77}},
      {"empty", "", 0, {77, 77, 77, 77, 77, 77}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    std::FILE *f = open_with(root, "d.txt", c.text, "r");
    // None of the texts contains 77, so a 77 found afterwards proves that the field was not
    // written.
    std::vector<int> v(6, 77);
    // The reader works on the descriptor beneath the stream. Nothing has been read through f
    // before, so no bytes are held back in its buffer, and f must stay open until the call
    // returns.
    EXPECT_EQ(read_descriptor_fields(fileno(f), {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]}), c.count);
    EXPECT_EQ(v, c.fields);
    std::fclose(f);
  }
}

namespace {

// A 32-bit DEM of one row, whose descriptor the program must write.
struct NewDescriptorCase {
  const char *what;
  int format;
  std::vector<int> cells;
  std::string descriptor;
};

}  // namespace

// The expected text lists rows, columns, bytes per cell, minimum, maximum and the last figure
// answered, one per line. The cell values are picked so that extremes started from a fixed value
// would show: for -9, -5, -7 a maximum begun at 0 would stay 0 instead of -5.
TEST(DescriptorWrite, NewDescriptorHoldsTheTrueExtremes) {
  const std::vector<NewDescriptorCase> cases = {
      {"a negative minimum keeps its sign", 1, {-5, 3, 0}, "1\n3\n4\n-5\n3\n25\n"},
      {"all cells negative: the real maximum", 1, {-9, -5, -7}, "1\n3\n4\n-9\n-5\n25\n"},
      {"all cells above ten million: the real minimum", 1, {20000000, 10000001, 30000000},
       "1\n3\n4\n10000001\n30000000\n25\n"},
      {"format answer 2 reads 4-byte cells and says so", 2, {1, 2, 3}, "1\n3\n4\n1\n3\n25\n"},
  };
  for (const NewDescriptorCase &c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    root.write("images/s/d_m4.raw", cells32(c.cells));
    // In order: language, folder, DEM name, cell format, rows, columns, the figure copied to the
    // descriptor's last line, result-name choice, observation row and column, background. Rows to
    // that figure are asked for because no descriptor exists yet.
    const std::string answers = "3 s d " + std::to_string(c.format) + " 1 3 25 0 0 0 0\n";
    RunResult r = run_harnolt(root.dir(), answers);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(root.read("images/s/d_m4.txt"), c.descriptor);
  }
  // A 16-bit DEM: 2 bytes per cell.
  TempRoot root;
  // Format 0 looks for the _m2 name, where the 32-bit formats above use _m4. Read as signed, 65535
  // would turn into -1 and become the minimum; the descriptor must say 0 and 65535.
  root.write("images/s/d_m2.raw", cells16({65535, 0}));
  RunResult r = run_harnolt(root.dir(), "3 s d 0 1 2 30 0 0 0 0\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(root.read("images/s/d_m2.txt"), "1\n2\n2\n0\n65535\n30\n");
}

namespace {

// A flat 2 x 3 DEM; from (1,1) every cell but (0,1) and (1,0) is seen:
//   1 0 1
//   0 1 1
const std::string flat_2x3_descriptor = "2\n3\n2\n0\n0\n25\n";

// The result keeps the DEM's 2 x 3 size and its 25, but has 1 byte per cell and a fixed range of 0
// to 255. That range stands even with background 0, when the raster holds nothing above 1.
std::string result_descriptor(const std::string &trailer) { return "2\n3\n1\n0\n255\n25\n" + trailer; }

}  // namespace

TEST(ResultFiles, DescriptorAndRasterInEachLanguage) {
  struct Case {
    int idiom, bg;
    std::string trailer;
    std::string raster;
  };
  // Seen cells are 1 with either background; just the two unseen ones change, from 00 to FF. The
  // length 6 keeps the zero bytes in the string.
  const std::string seen_bg0("\x01\x00\x01\x00\x01\x01", 6), seen_bg255("\x01\xFF\x01\xFF\x01\x01", 6);
  const std::vector<Case> cases = {
      {1, 0, "\n\n\tCoordonnees du point d'observation : \n\t\tligne   : 1 \n\t\tcolonne : 1 \n\n\tValeur du fond = 0 \n",
       seen_bg0},
      {1, 1,
       "\n\n\tCoordonnees du point d'observation : \n\t\tligne   : 1 \n\t\tcolonne : 1 \n\n\tValeur du fond = 255 \n",
       seen_bg255},
      {2, 0,
       "\n\n\tCoordenadas del punto de observacion : \n\t\tlinea   : 1 \n\t\tcolumna : 1 \n\n\tValor del fondo = 0 \n",
       seen_bg0},
      {2, 1,
       "\n\n\tCoordenadas del punto de observacion : \n\t\tlinea   : 1 \n\t\tcolumna : 1 \n\n\tValor del fondo = 255 \n",
       seen_bg255},
      {3, 0, "\n\n\tObservation point coordinates : \n\t\tline   : 1 \n\t\tcolumn : 1 \n\n\tBackground value = 0 \n",
       seen_bg0},
      {3, 1, "\n\n\tObservation point coordinates : \n\t\tline   : 1 \n\t\tcolumn : 1 \n\n\tBackground value = 255 \n",
       seen_bg255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "language " << c.idiom << ", background " << c.bg);
    TempRoot root;
    root.write("images/s/flat_m2.raw", cells16({4, 4, 4, 4, 4, 4}));
    root.write("images/s/flat_m2.txt", flat_2x3_descriptor);
    RunResult r = run_harnolt(root.dir(), std::to_string(c.idiom) + " s flat 0 0 1 1 " + std::to_string(c.bg) + "\n");
    // Stops the whole test when a run fails, since the comparisons below need its result files.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(root.read("images/s/flat_harnolt.txt"), result_descriptor(c.trailer));
    EXPECT_EQ(root.read("images/s/flat_harnolt.raw"), c.raster);
    // Exactly the files of a run: no temporary left, the DEM's own untouched.
    EXPECT_EQ(root.files(), (std::vector<std::string>{"images/s/flat_harnolt.raw", "images/s/flat_harnolt.txt",
                                                      "images/s/flat_m2.raw", "images/s/flat_m2.txt"}));
    // This descriptor claims extremes 0 and 0 although the cells are all 4, so a run that
    // recomputed and rewrote it would be noticed.
    EXPECT_EQ(root.read("images/s/flat_m2.txt"), flat_2x3_descriptor);
  }
}

// Failures: a message naming the problem, status 1, an earlier result left as
// it was, no temporary file and no half-written descriptor left behind.
TEST(RasterFailures, NothingLostNothingLeft) {
  struct Case {
    const char *what;
    std::string raster;      // the 2 x 3 16-bit DEM raster
    bool descriptor;         // a DEM descriptor is there
    bool folder_in_the_way;  // a folder holds the result raster's name
    std::string answers;
    std::string message;  // part of standard error
  };
  const std::string full = cells16({4, 4, 4, 4, 4, 4});
  // The full raster is 2 x 3 x 2 = 12 bytes; 11 cuts the last cell in half. Where no descriptor
  // exists, the answers carry 2 3 25 in addition. The last two cases stop the input at different
  // questions, after the raster has loaded.
  const std::vector<Case> cases = {
      {"a short raster", full.substr(0, 11), true, false, "3 s flat 0 0\n", "DEM images/s/flat_m2.raw too short: 12 bytes expected, 11 found."},
      {"a short raster with a new descriptor", full.substr(0, 5), false, false, "3 s flat 0 2 3 25 0\n",
       "12 bytes expected, 5 found."},
      {"the result name taken by a folder", full, true, true, "3 s flat 0 0\n", "Cannot create images/s/flat_harnolt.raw"},
      {"the input ends before the observation cell", full, true, false, "3 s flat 0 0 1\n", "End of the answers"},
      {"the input ends before the background", full, false, false, "3 s flat 0 2 3 25 0 1 1\n", "End of the answers"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    root.write("images/s/flat_m2.raw", c.raster);
    if (c.descriptor) root.write("images/s/flat_m2.txt", flat_2x3_descriptor);
    const std::string old_raster = "old result", old_descr = "old descriptor\n";
    // A folder under the result's name cannot be replaced by a file, which forces the creation to
    // fail. The other cases put an earlier result there, to be found unchanged.
    if (c.folder_in_the_way)
      fs::create_directories(root.path("images/s/flat_harnolt.raw"));
    else
      root.write("images/s/flat_harnolt.raw", old_raster);
    root.write("images/s/flat_harnolt.txt", old_descr);
    // Taken after the setup and before the run, so that any file gained or lost by the run shows
    // up in the comparison at the end.
    const std::vector<std::string> before = root.files();

    RunResult r = run_harnolt(root.dir(), c.answers);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (!c.folder_in_the_way) {
      EXPECT_EQ(root.read("images/s/flat_harnolt.raw"), old_raster);
    }
    EXPECT_EQ(root.read("images/s/flat_harnolt.txt"), old_descr);
    // A descriptor being written is gone with the failed run, unless it was
    // complete before the run failed.
    std::vector<std::string> after = root.files();
    // True for the last case alone: the raster loaded in full, so the new descriptor was finished,
    // with 4 as both extremes, before the answers ran out. It is checked and then taken off the
    // list, as it was not there before the run.
    if (!c.descriptor && c.raster == full) {
      EXPECT_EQ(root.read("images/s/flat_m2.txt"), "2\n3\n2\n4\n4\n25\n");
      std::erase(after, "images/s/flat_m2.txt");
    }
    EXPECT_EQ(after, before);
  }
}

TEST(RasterFailures, AFailedWriteIsReportedAndCleanedUp) {
  // The result raster goes to a device that is always full.
  TempRoot root;
  const std::string tmp = root.path("r.raw.part-123456").string();
  // The file has to exist beforehand, or its absence afterwards would prove nothing. The stream
  // below writes to the device instead, while this path is what the run state names as its
  // temporary raster.
  root.write("r.raw.part-123456", "");
  // The statement runs in a child process, so the exit ends that child and not the test program.
  // Changes to rs are lost with it, but those on disk remain for the checks that follow. Language
  // 2 makes the expected message Spanish.
  EXPECT_EXIT(
      {
        RunState rs;
        rs.idiom = 2;
        rs.nb_lig = 300;
        rs.nb_col = 1000;
        rs.tab = ucmatrice(rs.nb_col, rs.nb_lig);
        rs.f2d = std::fopen(root.path("r.txt.part").c_str(), "w");
        rs.tmp_descr2 = root.path("r.txt.part").string();
        rs.f2 = std::fopen("/dev/full", "wb");
        rs.tmp_im2 = tmp;
        rs.nomim2 = "images/s/r_harnolt.raw";
        rs.nomdescr2 = root.path("r.txt").string();
        Console con = Console::from_text("", stdout, stderr);
        save(rs, con);
      },
      testing::ExitedWithCode(1), "Escritura imposible en images/s/r_harnolt.raw");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(root.exists("r.txt.part"));
  EXPECT_FALSE(root.exists("r.txt"));  // the descriptor is not put in place without its raster
}

TEST(RasterFailures, AnInterruptedRunLeavesNoTemporaryFile) {
  // The program waits for an answer with files under way: a new DEM
  // descriptor (at the result-name choice), the result files (at the
  // observation cell). An interrupt must take them away.
  struct Case {
    int sig;
    std::string answers;
    // Number of temporary files to wait for: 1 while the new DEM descriptor is unfinished, 2 once
    // it is complete and the result's raster and descriptor are open.
    std::size_t under_way;
  };
  // Each text ends in a blank because the pipe stays open: without it a reader could not tell 25
  // from the start of a longer number.
  for (const Case &c : {Case{SIGINT, "3 s flat 0 2 3 25 ", 1}, Case{SIGTERM, "3 s flat 0 2 3 25 0 ", 2},
                        Case{SIGHUP, "3 s flat 0 2 3 25 1 view ", 2}}) {
    SCOPED_TRACE(c.answers);
    const int sig = c.sig;
    TempRoot root;
    root.write("images/s/flat_m2.raw", cells16({4, 4, 4, 4, 4, 4}));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);  // the program holds no write end: input ends only when we close ours
    const pid_t pid = start_harnolt(root.dir(), fds[0], "/dev/null", "/dev/null");
    close(fds[0]);
    const std::string &answers = c.answers;
    ASSERT_EQ(write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    std::size_t parts = 0;
    // Looks every 10 ms, up to 1000 times, so about ten seconds at most. The count starts afresh
    // on each look, as files come and go while the program advances.
    for (int tries = 0; tries < 1000 && parts != c.under_way; ++tries) {  // until it waits
      usleep(10000);
      parts = 0;
      for (const std::string &f : root.files()) parts += f.find(".part-") != std::string::npos;
    }
    // Shows that there was something to clean up when the signal is sent; without this, an empty
    // folder afterwards would prove little.
    EXPECT_EQ(parts, c.under_way);
    kill(pid, sig);
    int ws = 0;
    // The program must be gone before the files are listed. The write end is closed only after
    // that, since end of input would by itself make the run fail, with no signal involved.
    waitpid(pid, &ws, 0);
    close(fds[1]);
    // Whatever removes the files must still let the signal end the process: a normal exit after
    // the cleanup fails here.
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig);
    std::vector<std::string> left = root.files();
    std::erase(left, "images/s/flat_m2.txt");  // complete once loaded
    EXPECT_EQ(left, std::vector<std::string>{"images/s/flat_m2.raw"});
  }
}

// The setup steps report a failure as a status, in-process, and leave the
// ending of the run to their caller: nothing exits, and closing the run
// removes what was under way.
TEST(SetupSteps, ReturnTheirFaultWithItsValues) {
  TempRoot root;
  root.write("images/s/flat_m2.raw", cells16({4, 4, 4, 4, 4}));  // 10 bytes of the 12 a 2 x 3 grid needs
  fs::create_directories(root.path("images/s/taken_harnolt.raw"));
  // The trailing slash is needed, as the steps join folder and name directly; the expected
  // arguments are built the same way.
  const std::string folder = root.path("images/s/").string();
  struct Case {
    const char *what;
    std::function<Status(RunState &)> step;
    Fault fault;
    std::vector<std::string> args;
  };
  // The short-raster case follows the order of a real load: size and names first, then open,
  // allocate, load. An early failure returns its own status and so shows up as the wrong fault.
  // Its arguments are the path, the 2 x 3 x 2 = 12 bytes needed and the 10 found.
  const std::vector<Case> cases = {
      {"a missing DEM raster",
       [&](RunState &rs) {
         name_dem_files(rs, folder, "nowhere");
         return open_dem_raster(rs);
       },
       Fault::MissingRaster, {folder + "nowhere_m2.raw"}},
      {"no rows", [](RunState &rs) { rs.nb_lig = 0, rs.nb_col = 3; return check_dimensions(rs); }, Fault::BadSize, {}},
      {"a folder in the way of the result",
       [&](RunState &rs) { return create_result_files(rs, folder, "taken"); }, Fault::CannotCreate,
       {folder + "taken_harnolt.raw"}},
      {"a short raster",
       [&](RunState &rs) {
         rs.nb_lig = 2, rs.nb_col = 3, rs.descr_OK = true;
         name_dem_files(rs, folder, "flat");
         if (Status s = open_dem_raster(rs); !s.ok()) return s;
         if (Status s = allocate_grids(rs); !s.ok()) return s;
         return load_dem(rs);
       },
       Fault::ShortRaster, {folder + "flat_m2.raw", "12", "10"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RunState rs;
    const Status s = c.step(rs);
    EXPECT_EQ(s.fault, c.fault);
    EXPECT_EQ(s.args, c.args);
    // Closing the run leaves the grids to the caller. The steps stop at different points, so each
    // grid is tested for null before its release, which needs the same nb_lig as at allocation.
    close_run(rs);
    if (rs.tab != nullptr) frucmatrice(rs.tab, rs.nb_lig);
    if (rs.itab != nullptr) frimatrice(rs.itab, rs.nb_lig);
    if (rs.itab2 != nullptr) {
      for (int i = 0; i < rs.nb_lig; ++i) frligne(rs.itab2[i]);
      std::free(rs.itab2);  // frusmatrice would wait for a key
    }
  }
  // The listing leaves out the empty folder made above, so the DEM raster alone must remain after
  // the four cases.
  EXPECT_EQ(root.files(), std::vector<std::string>{"images/s/flat_m2.raw"});
}
