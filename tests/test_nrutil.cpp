// The allocation family: zero-filled row-pointer matrices and vectors.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "nrutil.h"

namespace {

// Every element of every row is all bits zero, and rows are separate blocks
// each big enough for NbCol elements: the last element of each row is
// written, and no other row sees it.
template <class T>
void expect_fresh_matrix(T **m, int NbCol, int NbLig) {
  ASSERT_NE(m, nullptr);
  std::set<const void *> rows;
  static const unsigned char zero[sizeof(T)] = {};
  for (int i = 0; i < NbLig; ++i) {
    ASSERT_NE(m[i], nullptr);
    rows.insert(m[i]);
    for (int j = 0; j < NbCol; ++j) ASSERT_EQ(std::memcmp(&m[i][j], zero, sizeof(T)), 0) << i << "," << j;
  }
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(NbLig));
  for (int i = 0; i < NbLig; ++i) m[i][NbCol - 1] = T(1);  // the last element is writable (ASan checks the bound)
  for (int i = 0; i < NbLig; ++i)
    for (int j = 0; j + 1 < NbCol; ++j) ASSERT_EQ(std::memcmp(&m[i][j], zero, sizeof(T)), 0) << i << "," << j;
}

// Resident memory of this process, in bytes.
std::size_t resident() {
  std::FILE *f = std::fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(rss) * 4096;
}

struct Dims {
  int NbCol, NbLig;
};

}  // namespace

// Allocates with one member of the family, checks the matrix, gives it back.
template <class T>
void check_member(T **(*alloc)(int, int), void (*release)(T **, int), Dims d) {
  T **m = alloc(d.NbCol, d.NbLig);
  expect_fresh_matrix(m, d.NbCol, d.NbLig);
  if (m != nullptr) release(m, d.NbLig);
}

TEST(Nrutil, MatricesAreZeroFilledWithSeparateRows) {
  // Rows of a few bytes, of pages, many to a slab of memory and longer than one.
  for (Dims d : {Dims{5, 3}, Dims{1, 1}, Dims{4, 2}, Dims{1000, 7}, Dims{3000, 700}, Dims{300000, 2}}) {
    SCOPED_TRACE(testing::Message() << d.NbCol << " columns, " << d.NbLig << " rows");
    check_member(fmatrice, frfmatrice, d);
    check_member(ucmatrice, frucmatrice, d);
    check_member(smatrice, frsmatrice, d);
    check_member(imatrice, frimatrice, d);
    check_member(dmatrice, frdmatrice, d);
    // Extended precision: each row holds NbCol elements at the type's own size.
    check_member(ldmatrice, frldmatrice, d);
  }
}

TEST(Nrutil, ColumnsComeFirst) {
  // ucmatrice(5, 3): three rows of five bytes; [2][4] is the last element.
  unsigned char **m = ucmatrice(5, 3);
  ASSERT_NE(m, nullptr);
  EXPECT_GE(malloc_usable_size(m), 3 * sizeof(unsigned char *));
  m[2][4] = 7;
  EXPECT_EQ(m[2][4], 7);
  frucmatrice(m, 3);
}

TEST(Nrutil, NoCountOfZeroOrLess) {
  for (Dims d : {Dims{0, 3}, Dims{3, 0}, Dims{0, 0}, Dims{-1, 3}, Dims{3, -1}, Dims{-5, -5}}) {
    SCOPED_TRACE(testing::Message() << d.NbCol << " columns, " << d.NbLig << " rows");
    EXPECT_EQ(fmatrice(d.NbCol, d.NbLig), nullptr);
    EXPECT_EQ(ucmatrice(d.NbCol, d.NbLig), nullptr);
    EXPECT_EQ(usmatrice(d.NbCol, d.NbLig), nullptr);
    EXPECT_EQ(smatrice(d.NbCol, d.NbLig), nullptr);
    EXPECT_EQ(imatrice(d.NbCol, d.NbLig), nullptr);
    EXPECT_EQ(dmatrice(d.NbCol, d.NbLig), nullptr);
    EXPECT_EQ(ldmatrice(d.NbCol, d.NbLig), nullptr);
  }
  for (int n : {0, -1, -100}) {
    EXPECT_EQ(ucvecteur(n), nullptr);
    EXPECT_EQ(usvecteur(n), nullptr);
    EXPECT_EQ(svecteur(n), nullptr);
    EXPECT_EQ(ivecteur(n), nullptr);
    EXPECT_EQ(dvecteur(n), nullptr);
    EXPECT_EQ(fvecteur(n), nullptr);
  }
}

TEST(Nrutil, VectorsAreZeroFilled) {
  unsigned char *uc = ucvecteur(9);
  unsigned short *us = usvecteur(9);
  short *s = svecteur(9);
  int *i = ivecteur(9);
  double *d = dvecteur(9);
  float *f = fvecteur(9);
  ASSERT_TRUE(uc && us && s && i && d && f);
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(uc[k], 0);
    EXPECT_EQ(us[k], 0);
    EXPECT_EQ(s[k], 0);
    EXPECT_EQ(i[k], 0);
    EXPECT_EQ(d[k], 0.0);
    EXPECT_EQ(f[k], 0.0f);
  }
  frucvecteur(uc);
  frusvecteur(us);
  frsvecteur(s);
  frivecteur(i);
  frdvecteur(d);
  frfvecteur(f);
}

// Rows given back one at a time, in any order, go back to the system once
// every row near them has gone (a grid used for a while is given back as it
// is used); the releaser then takes the matrix with its rows set to null.
TEST(Nrutil, RowsGivenBackOneByOne) {
  constexpr int kCols = 8000, kRows = 2000;  // 32 MB
  unsigned short **m = usmatrice(kCols, kRows);
  ASSERT_NE(m, nullptr);
  // Under AddressSanitizer rows are its heap blocks, made resident and held
  // back as its allocator sees fit: only the rows' contents are checked.
#ifdef __SANITIZE_ADDRESS__
  constexpr bool kResident = false;
#else
  constexpr bool kResident = true;
#endif
  const std::size_t before = resident();
  for (int i = 0; i < kRows; ++i) std::memset(m[i], 1, kCols * sizeof(unsigned short));
  const std::size_t touched = resident();
  if (kResident) {
    EXPECT_GE(touched, before + 30u * 1000 * 1000);
  }
  // The first half from its end, then every other row of the second half.
  for (int i = kRows / 2 - 1; i >= 0; --i) {
    frligne(m[i]);
    m[i] = nullptr;
  }
  for (int i = kRows / 2; i < kRows; i += 2) {
    frligne(m[i]);
    m[i] = nullptr;
  }
  for (int i = kRows / 2 + 1; i < kRows; i += 2) EXPECT_EQ(m[i][kCols - 1], 0x0101) << i;
  if (kResident) {
    EXPECT_LE(resident(), touched - 14u * 1000 * 1000);
  }
  for (int i = 0; i < kRows; ++i) frligne(m[i]);
  std::free(m);
}

namespace {
int waits = 0;
std::string printed_before_wait;
}  // namespace

TEST(Nrutil, FrusmatriceReportsAndWaitsBeforeReleasing) {
  testing::internal::CaptureStdout();
  nr_set_key_wait([] {
    ++waits;
    std::fflush(stdout);
    printed_before_wait = testing::internal::GetCapturedStdout();
  });
  unsigned short **m = usmatrice(4, 7);
  ASSERT_NE(m, nullptr);
  expect_fresh_matrix(m, 4, 7);
  frusmatrice(m, 7);
  nr_set_key_wait(nullptr);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(printed_before_wait, "\n NbLig en frusmatrice 7 ");
}
