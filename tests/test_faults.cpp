// Faults from outside the dialogue: descriptors that lie or never end,
// closed or broken standard streams, size limits, names at the file system's
// limit, two runs writing one result, a rename that fails half-way. Each run
// must end with its result or with a message and status 1, and either way
// leave no temporary file and an earlier result pair as it was.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "harness.h"

namespace {

const std::string old_raster = "old result", old_descr = "old descriptor\n";

// A site with a 2 x 3 16-bit DEM (unless told otherwise) and an earlier
// result pair under the name the runs write.
struct Site {
  TempRoot root;
  explicit Site(const std::string &descriptor = "2\n3\n2\n4\n4\n25\n", const std::string &raster = cells16({4, 4, 4, 4, 4, 4})) {
    root.write("images/s/flat_m2.raw", raster);
    if (!descriptor.empty()) root.write("images/s/flat_m2.txt", descriptor);
    root.write("images/s/flat_harnolt.raw", old_raster);
    root.write("images/s/flat_harnolt.txt", old_descr);
  }
  bool earlier_pair_kept() const {
    return root.read("images/s/flat_harnolt.raw") == old_raster && root.read("images/s/flat_harnolt.txt") == old_descr;
  }
  bool no_temporary() const {
    for (const std::string &f : root.files())
      if (f.find(".part-") != std::string::npos) return false;
    return true;
  }
};

RunSetup with_shell(const std::string &commands) {
  RunSetup how;
  how.shell = commands;
  return how;
}
RunSetup closed_outputs() {
  RunSetup how;
  how.close_outputs = true;
  return how;
}
RunSetup broken_stdout() {
  RunSetup how;
  how.broken_stdout = true;
  return how;
}
RunSetup timeout(int seconds) {
  RunSetup how;
  how.timeout_s = seconds;
  return how;
}

}  // namespace

// A descriptor far larger than its raster is refused before any grid is
// allocated, under an address-space limit that the grids would break.
TEST(Faults, DescriptorLargerThanItsRasterAllocatesNothing) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the address-space limit";
  const struct {
    const char *rows_cols;
    std::string message;
  } cases[] = {
      {"100000\n100000\n", "20000000000 bytes expected, 6000 found."},
      {"2147483647\n1\n", "4294967294 bytes expected, 6000 found."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rows_cols);
    Site site(std::string(c.rows_cols) + "2\n0\n0\n25\n", std::string(6000, '\x01'));
    const RunResult r = run_harnolt(site.root.dir(), "3 s flat 0 0 1 1 0\n", with_shell("ulimit -v 1000000"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(site.earlier_pair_kept());
    EXPECT_TRUE(site.no_temporary());
  }
}

// Two runs on different DEMs write one result name at once, round after
// round: the final raster and descriptor always come from the same run.
TEST(Faults, TwoRunsWritingOneResultLeaveOnePair) {
  TempRoot root;
  // 2 x 3 from (1,1) and 3 x 5 from (2,3): the raster's length tells the run.
  root.write("images/s/a_m2.raw", cells16({4, 4, 4, 4, 4, 4}));
  root.write("images/s/a_m2.txt", "2\n3\n2\n4\n4\n25\n");
  root.write("images/s/b_m2.raw", cells16(std::vector<unsigned>(15, 9)));
  root.write("images/s/b_m2.txt", "3\n5\n2\n9\n9\n25\n");
  const int rounds = sanitized() ? 60 : 300;
  int mixed = 0;
  for (int k = 0; k < rounds; ++k) {
    RunResult ra, rb;
    std::thread a([&] { ra = run_harnolt(root.dir(), "3 s a 0 1 view 1 1 0\n"); });
    std::thread b([&] { rb = run_harnolt(root.dir(), "3 s b 0 1 view 2 3 0\n"); });
    a.join();
    b.join();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    const std::string raster = root.read("images/s/view_harnolt.raw"), descr = root.read("images/s/view_harnolt.txt");
    const bool from_a = raster.size() == 6 && descr.rfind("2\n3\n", 0) == 0 && descr.find("line   : 1 ") != std::string::npos;
    const bool from_b = raster.size() == 15 && descr.rfind("3\n5\n", 0) == 0 && descr.find("line   : 2 ") != std::string::npos;
    if (!from_a && !from_b) ++mixed;
  }
  EXPECT_EQ(mixed, 0) << "of " << rounds << " rounds";
  for (const std::string &f : root.files()) EXPECT_EQ(f.find(".part-"), std::string::npos) << f;
}

// The descriptor cannot take its final name (it is immutable) after the
// raster took its own: the earlier raster is put back beside its descriptor.
TEST(Faults, DescriptorRenameFailingPutsTheEarlierRasterBack) {
  Site site;
  const fs::path descr = site.root.path("images/s/flat_harnolt.txt");
  const int fd = open(descr.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  ioctl(fd, FS_IOC_GETFLAGS, &flags);
  const int immutable = flags | FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    close(fd);
    GTEST_SKIP() << "this file system or user cannot make a file immutable";
  }
  const RunResult r = run_harnolt(site.root.dir(), "3 s flat 0 0 1 1 0\n");
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot write images/s/flat_harnolt.txt"), std::string::npos) << r.err;
  EXPECT_TRUE(site.earlier_pair_kept());
  EXPECT_TRUE(site.no_temporary());
}

// Streams closed or broken, and a file-size limit: the result is whole or
// absent, and a failing write is reported.
TEST(Faults, StandardStreamsAndSizeLimits) {
  {
    SCOPED_TRACE("standard output and error closed: no message is written into the result");
    Site site("30\n100\n2\n4\n4\n25\n", cells16(std::vector<unsigned>(3000, 4)));
    // The cell outside the grid makes a message on standard error.
    const RunResult r = run_harnolt(site.root.dir(), "3 s flat 0 0 99 99 1 1 0\n", closed_outputs());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(site.root.read("images/s/flat_harnolt.raw").size(), 3000u);
    EXPECT_TRUE(site.no_temporary());
  }
  {
    SCOPED_TRACE("standard output a broken pipe: the run goes on to its result");
    Site site;
    const RunResult r = run_harnolt(site.root.dir(), "3 s flat 0 0 1 1 0\n", broken_stdout());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(site.root.read("images/s/flat_harnolt.raw"), std::string("\x01\x00\x01\x00\x01\x01", 6));
    EXPECT_TRUE(site.no_temporary());
  }
  // A file-size limit, in blocks of 512 bytes, below the result: a message,
  // status 1, the earlier pair kept.
  const struct {
    const char *what, *descriptor;
    int cells;
    const char *answers, *limit;
  } limits[] = {
      {"a file-size limit below the result", "100\n100\n2\n4\n4\n25\n", 10000, "3 s flat 0 0 1 1 0\n", "ulimit -f 4"},
      {"the limit met by rows written while the sweep goes on: reported at the save", "1300\n40\n2\n4\n4\n25\n", 52000,
       "3 s flat 0 0 650 20 0\n", "ulimit -f 80"},
  };
  for (const auto &c : limits) {
    SCOPED_TRACE(c.what);
    Site site(c.descriptor, cells16(std::vector<unsigned>(static_cast<std::size_t>(c.cells), 4)));
    const RunResult r = run_harnolt(site.root.dir(), c.answers, with_shell(c.limit));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot write images/s/flat_harnolt.raw"), std::string::npos) << r.err;
    EXPECT_TRUE(site.earlier_pair_kept());
    EXPECT_TRUE(site.no_temporary());
  }
}

// A result name whose final names are legal but long: the temporaries are
// short whatever the final name.
TEST(Faults, ResultNameNearTheFileSystemLimit) {
  Site site;
  const std::string name(243, 'n');  // 255 bytes with "_harnolt.raw"
  const RunResult r = run_harnolt(site.root.dir(), "3 s flat 0 1 " + name + " 1 1 0\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(site.root.read("images/s/" + name + "_harnolt.raw"), std::string("\x01\x00\x01\x00\x01\x01", 6));
  EXPECT_TRUE(site.no_temporary());
}

// A descriptor that is a link to an endless device is refused at once.
TEST(Faults, DescriptorThatNeverEndsIsRefused) {
  Site site("");
  fs::create_symlink("/dev/zero", site.root.path("images/s/flat_m2.txt"));
  const RunResult r = run_harnolt(site.root.dir(), "3 s flat 0 0 1 1 0\n", timeout(20));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Descriptor images/s/flat_m2.txt refused: it is not a regular file."), std::string::npos)
      << r.err;
  EXPECT_TRUE(site.earlier_pair_kept());
  EXPECT_TRUE(site.no_temporary());
}
