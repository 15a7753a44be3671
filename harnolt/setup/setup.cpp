#include "setup/setup.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "engine/walk_sweep.h"
#include "files/cell_format.h"
#include "files/raw_dem.h"
#include "files/safe_file.h"
#include "files/vector_io.h"
#include "nrutil.h"

namespace {

// Rows written go through the kernel in batches of this many, each batch one
// vector call: a batch moves megabytes at 8000 columns, not one row per call.
constexpr int kBatchRows = 256;


// Rows [r0, r1) of a grid touched first on several threads: a fault that
// zeroes a page is much of a large grid's load, and faults on different
// pages go on side by side, while the reading of a pipe stays one batch
// after the other (its staging rows are unmapped as it goes, which would
// hold up faults on other threads).
void touch_in_parallel(int **grid, int r0, int r1, int cols) {
  constexpr int kBand = 64;
  const std::size_t row_bytes = static_cast<std::size_t>(cols) * sizeof(int);
  for_bands((r1 - r0 + kBand - 1) / kBand, engine::hardware_threads(), [&](int b) {
    for (int r = r0 + b * kBand; r < std::min(r1, r0 + (b + 1) * kBand); ++r) std::memset(grid[r], 0, row_bytes);
  });
}

// One row of 16-bit cells widened, in a loop the compiler turns into vector
// conversions.
void widen_row(const unsigned short *__restrict from, int *__restrict to, int n) {
  for (int c = 0; c < n; ++c) to[c] = from[c];
}

// The DEM's rows go straight into the elevation grid's rows (32-bit cells),
// or into the staging grid's rows, each band widened while its cells are
// still in cache and its staging rows given back at once: the staging grid
// is never whole beside the elevation grid, which keeps the peak of the run
// down. A pipe's rows of the elevation grid are made resident ahead as its
// bytes come.
class DemRows final : public RowSink {
 public:
  explicit DemRows(RunState &rs) : rs_(rs) {}
  void *row(int r) override {
    return rs_.itype == 0 ? static_cast<void *>(rs_.itab2[r]) : static_cast<void *>(rs_.itab[r]);
  }
  void done(int r0, int r1) override {
    if (rs_.itype != 0) return;
    for (int r = r0; r < r1; ++r) {
      widen_row(rs_.itab2[r], rs_.itab[r], rs_.nb_col);
      frligne(rs_.itab2[r]);
      rs_.itab2[r] = nullptr;
    }
  }
  void ahead(int r0, int r1) override { touch_in_parallel(rs_.itab, r0, r1, rs_.nb_col); }

 private:
  RunState &rs_;
};

RawGrid dem_grid(const RunState &rs) { return {rs.nb_lig, rs.nb_col, rs.itype == 0 ? 2 : 4}; }

Status no_memory(const RunState &rs) { return {Fault::NoMemory, {std::to_string(rs.nb_lig), std::to_string(rs.nb_col)}}; }

}  // namespace

void name_dem_files(RunState &rs, const std::string &folder, const std::string &nomfic1) {
  const std::string stem = folder + nomfic1;
  rs.nomim1 = stem + dem_raster_suffix(rs.itype);
  rs.nomdescr1 = stem + dem_descriptor_suffix(rs.itype);
}

Status open_dem_raster(RunState &rs) {
  RawRaster raster;
  switch (raster.open(rs.nomim1)) {
    case RawDemStatus::Ok:
      break;
    case RawDemStatus::NotFileOrPipe:
      return {Fault::NotFileOrPipe, {rs.nomim1}};
    default:
      return {Fault::MissingRaster, {rs.nomim1}};
  }
  rs.f1 = fdopen(raster.fd(), "rb");
  if (rs.f1 == nullptr) return {Fault::MissingRaster, {rs.nomim1}};
  raster.release();
  return {};
}

Status read_dem_descriptor(RunState &rs, bool &found) {
  std::string text;
  int error = 0;
  const RawDemStatus s = read_descriptor_text(rs.nomdescr1, text, error);
  found = s != RawDemStatus::NoDescriptor;
  if (!found) return {};
  if (s == RawDemStatus::NotRegular) return {Fault::NotRegular, {rs.nomdescr1}};
  if (s != RawDemStatus::Ok) return {Fault::CannotRead, {rs.nomdescr1}};
  parse_descriptor_fields(text, {&rs.nb_lig, &rs.nb_col, &rs.val, &rs.mind, &rs.maxd, &rs.pix_size});
  rs.descr_OK = true;
  return {};
}

Status start_dem_descriptor(RunState &rs) {
  rs.descr_OK = false;
  rs.f1d = create_beside(rs.nomdescr1, rs.tmp_descr1, "w");
  if (rs.f1d == nullptr) return {Fault::CannotCreate, {rs.nomdescr1}};
  return {};
}

Status write_dem_descriptor_head(RunState &rs) {
  // The width actually read: 2 bytes for format 0, 4 for every other answer.
  rs.val = rs.itype == 0 ? 2 : 4;
  if (!write_descriptor_lines(rs.f1d, {rs.nb_lig, rs.nb_col, rs.val})) return {Fault::CannotWrite, {rs.nomdescr1}};
  return {};
}

Status check_dimensions(const RunState &rs) {
  if (rs.nb_lig <= 0 || rs.nb_col <= 0) return {Fault::BadSize};
  return {};
}

Status check_raster_length(const RunState &rs) {
  std::uint64_t found = 0;
  const RawGrid grid = dem_grid(rs);
  if (check_raw_length(fileno(rs.f1), grid, found) == RawDemStatus::Short)
    return {Fault::ShortRaster, {rs.nomim1, std::to_string(grid.bytes()), std::to_string(found)}};
  return {};
}

Status create_result_files(RunState &rs, const std::string &folder, const std::string &nomfic) {
  rs.nomim2 = folder + nomfic + suffix::result_raster;
  rs.nomdescr2 = folder + nomfic + suffix::result_descriptor;
  rs.f2 = create_beside(rs.nomim2, rs.tmp_im2, "wb");
  if (rs.f2 == nullptr) return {Fault::CannotCreate, {rs.nomim2}};
  rs.f2d = create_beside(rs.nomdescr2, rs.tmp_descr2, "w");
  if (rs.f2d == nullptr) return {Fault::CannotCreate, {rs.nomdescr2}};
  rs.val = 1;
  rs.min_al = 0;
  rs.max_al = 255;
  if (!write_descriptor_lines(rs.f2d, {rs.nb_lig, rs.nb_col, rs.val, rs.min_al, rs.max_al, rs.pix_size}))
    return {Fault::CannotWrite, {rs.nomdescr2}};
  return {};
}

Status allocate_grids(RunState &rs) {
  rs.tab = ucmatrice(rs.nb_col, rs.nb_lig);
  if (rs.tab == nullptr) return no_memory(rs);
  rs.itab = imatrice(rs.nb_col, rs.nb_lig);
  if (rs.itab == nullptr) return no_memory(rs);
  if (rs.itype == 0) {
    rs.itab2 = usmatrice(rs.nb_col, rs.nb_lig);
    if (rs.itab2 == nullptr) return no_memory(rs);
  }
  return {};
}

Status load_dem(RunState &rs) {
  // Nothing has been read through the stream: its descriptor stands at the
  // first cell.
  DemRows rows(rs);
  const RawGrid grid = dem_grid(rs);
  const RawRead got = read_raw_rows(fileno(rs.f1), grid, rows, engine::hardware_threads());
  if (rs.itab2 != nullptr) {
    // Rows already given back are null, which frligne takes as well.
    for (int r = 0; r < rs.nb_lig; ++r) frligne(rs.itab2[r]);
    std::free(rs.itab2);
    rs.itab2 = nullptr;
  }
  if (got.status == RawDemStatus::CannotRead) return {Fault::CannotRead, {rs.nomim1}};
  if (got.status == RawDemStatus::Short)
    return {Fault::ShortRaster, {rs.nomim1, std::to_string(grid.bytes()), std::to_string(got.found)}};
  std::fclose(rs.f1);
  rs.f1 = nullptr;
  if (rs.descr_OK) return {};

  // The true extremes: starting from the first cell, not from fixed bounds
  // that an all-negative or very high DEM never reaches.
  int lo = rs.itab[0][0], hi = lo;
  for (int r = 0; r < rs.nb_lig; ++r) {
    const int *row = rs.itab[r];
    for (int c = 0; c < rs.nb_col; ++c) {
      lo = std::min(lo, row[c]);
      hi = std::max(hi, row[c]);
    }
  }
  rs.mind = lo;
  rs.maxd = hi;
  if (!write_descriptor_lines(rs.f1d, {rs.mind, rs.maxd, rs.pix_size}) || !finish_file(rs.f1d) ||
      !commit_file(rs.tmp_descr1, rs.nomdescr1))
    return {Fault::CannotWrite, {rs.nomdescr1}};
  rs.descr_OK = true;
  return {};
}

namespace {

// Rows [r0, r1) of the visibility grid get their background and go to their
// place in the result raster, a batch at a time, each batch in one vector
// call while it is in cache. Nothing goes through the raster's stream, so
// its descriptor is written directly. False when a write fails.
bool put_rows(RunState &rs, int r0, int r1) {
  const std::size_t row_bytes = static_cast<std::size_t>(rs.nb_col);
  const int fd = fileno(rs.f2);
  for (int b0 = r0; b0 < r1; b0 += kBatchRows) {
    const int b1 = std::min(r1, b0 + kBatchRows);
    iovec iov[kBatchRows];
    int n = 0;
    for (int r = b0; r < b1; ++r) {
      unsigned char *row = rs.tab[r];
      if (rs.BG == 1)
        for (std::size_t c = 0; c < row_bytes; ++c) row[c] = row[c] == 0 ? 255 : row[c];
      iov[n++] = {row, row_bytes};
    }
    const auto from = static_cast<off64_t>(static_cast<std::uint64_t>(b0) * row_bytes);
    off64_t at = from;
    for (int k = 0; k < n;) {
      const ssize_t put = pwritev64(fd, iov + k, n - k, at);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      at += put;
      k = step_past(iov, k, n, static_cast<std::size_t>(put));
    }
#ifdef SYNC_FILE_RANGE_WRITE
    // The batch starts on its way to the disk now, while the next ones are
    // written: the sync at the end then waits for less. Only a hint; the
    // sync reports any failure.
    (void)sync_file_range(fd, from, at - from, SYNC_FILE_RANGE_WRITE);
#endif
  }
  return true;
}

}  // namespace

void write_final_rows(RunState &rs, int top, int bottom) {
  if (rs.rows_out_failed) return;
  // Whole batches only: the rest waits for the save.
  const auto put = [&rs](int r0, int r1) {
    if (r1 - r0 < kBatchRows) return false;
    rs.rows_out_failed = !put_rows(rs, r0, r1);
    return !rs.rows_out_failed;
  };
  if (put(rs.rows_out_top, top)) rs.rows_out_top = top;
  if (!rs.rows_out_failed && put(bottom, rs.nb_lig - rs.rows_out_tail)) rs.rows_out_tail = rs.nb_lig - bottom;
  if (rs.rows_out_failed) return;
  // Each sync makes the storage take what was written so far, which it
  // does at a cost that grows with it: a few along the way leave the last
  // one at the save little to do. The thread that waits here is one of the
  // sweep's; the others go on.
  constexpr std::uint64_t kSyncBytes = std::uint64_t{8} << 20;
  const int out = rs.rows_out_top + rs.rows_out_tail;
  if (static_cast<std::uint64_t>(out - rs.rows_out_synced) * static_cast<std::uint64_t>(rs.nb_col) >= kSyncBytes) {
    if (fdatasync(fileno(rs.f2)) != 0) {
      rs.rows_out_failed = true;
      return;
    }
    rs.rows_out_synced = out;
  }
}

Status write_result(RunState &rs, const std::string &trailer) {
  if (std::fputs(trailer.c_str(), rs.f2d) < 0 || !finish_file(rs.f2d)) return {Fault::CannotWrite, {rs.nomdescr2}};
  // The rows not written during the sweep; all of them when a write then
  // failed (the background is the same when applied twice).
  if (rs.rows_out_failed) rs.rows_out_top = rs.rows_out_tail = 0;
  if (!put_rows(rs, rs.rows_out_top, rs.nb_lig - rs.rows_out_tail)) return {Fault::CannotWrite, {rs.nomim2}};
  if (!finish_file(rs.f2)) return {Fault::CannotWrite, {rs.nomim2}};

  bool descriptor_failed = false;
  if (!commit_pair(rs.tmp_im2, rs.nomim2, rs.tmp_descr2, rs.nomdescr2, descriptor_failed))
    return {Fault::CannotWrite, {descriptor_failed ? rs.nomdescr2 : rs.nomim2}};
  return {};
}
