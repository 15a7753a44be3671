/*
 * Runs the whole program on a tiny raster and checks the image it writes.
 */
#include <gtest/gtest.h>

#include "harness.h"

// Seen from (1,1), cells (0,1) and (1,0) stay unmarked, so background answer 1 makes them 255.
TEST(EndToEnd, FlatGridRunsToTheEnd) {
  TempRoot root;
  root.write("images/site1/hill_m2.raw", cells16({5, 5, 5, 5, 5, 5, 5, 5, 5}));
  root.write("images/site1/hill_m2.txt", "3\n3\n2\n5\n5\n25\n");
  RunResult r = run_harnolt(root.dir(), "3 site1 hill 0 0 1 1 1\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(root.read("images/site1/hill_harnolt.raw"), std::string("\x01\xFF\x01\xFF\x01\x01\x01\x01\x01", 9));
}
