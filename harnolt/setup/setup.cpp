#include "setup/setup.h"

#include <cstdint>

#include <sys/stat.h>
#include <unistd.h>

#include "files/cell_format.h"
#include "files/safe_file.h"
#include "nrutil.h"

namespace {

// Reads nb_lig rows of nb_col cells, one block read per row straight into the
// row's storage. Refuses a raster shorter than the grid.
template <class T>
Status read_rows(RunState &rs, T **grid) {
  const std::size_t row_bytes = static_cast<std::size_t>(rs.nb_col) * sizeof(T);
  std::uint64_t total = 0;
  for (int r = 0; r < rs.nb_lig; ++r) {
    const std::size_t got = std::fread(grid[r], 1, row_bytes, rs.f1);
    total += got;
    if (got == row_bytes) {
      from_little_endian(grid[r], static_cast<std::size_t>(rs.nb_col));
      continue;
    }
    if (std::ferror(rs.f1)) return {Fault::CannotRead, {rs.nomim1}};
    const std::uint64_t expected = static_cast<std::uint64_t>(rs.nb_lig) * row_bytes;
    return {Fault::ShortRaster, {rs.nomim1, std::to_string(expected), std::to_string(total)}};
  }
  return {};
}

Status no_memory(const RunState &rs) { return {Fault::NoMemory, {std::to_string(rs.nb_lig), std::to_string(rs.nb_col)}}; }

}  // namespace

void name_dem_files(RunState &rs, const std::string &folder, const std::string &nomfic1) {
  const std::string stem = folder + nomfic1;
  rs.nomim1 = stem + dem_raster_suffix(rs.itype);
  rs.nomdescr1 = stem + dem_descriptor_suffix(rs.itype);
}

Status open_dem_raster(RunState &rs) {
  rs.f1 = std::fopen(rs.nomim1.c_str(), "rb");
  if (rs.f1 == nullptr) return {Fault::MissingRaster, {rs.nomim1}};
  return {};
}

Status read_dem_descriptor(RunState &rs, bool &found) {
  found = false;
  std::FILE *d = std::fopen(rs.nomdescr1.c_str(), "r");
  if (d == nullptr) return {};
  found = true;
  // Only a regular file has an end: a descriptor that is a device or a pipe
  // could hold the reading forever.
  struct stat st {};
  if (fstat(fileno(d), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(d);
    return {Fault::NotRegular, {rs.nomdescr1}};
  }
  rs.f1d = d;
  read_descriptor_fields(fileno(rs.f1d), {&rs.nb_lig, &rs.nb_col, &rs.val, &rs.mind, &rs.maxd, &rs.pix_size});
  rs.descr_OK = true;
  std::fclose(rs.f1d);
  rs.f1d = nullptr;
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
  struct stat st {};
  if (fstat(fileno(rs.f1), &st) != 0 || !S_ISREG(st.st_mode)) return {};  // a pipe shows its length only when read
  const std::uint64_t width = rs.itype == 0 ? 2 : 4;
  const std::uint64_t expected = static_cast<std::uint64_t>(rs.nb_lig) * static_cast<std::uint64_t>(rs.nb_col) * width;
  const auto found = static_cast<std::uint64_t>(st.st_size);
  if (found < expected) return {Fault::ShortRaster, {rs.nomim1, std::to_string(expected), std::to_string(found)}};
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
  if (rs.itype != 0) {
    if (Status s = read_rows(rs, rs.itab); !s.ok()) return s;
  } else {
    if (Status s = read_rows(rs, rs.itab2); !s.ok()) return s;
    for (int r = 0; r < rs.nb_lig; ++r)
      for (int c = 0; c < rs.nb_col; ++c) rs.itab[r][c] = rs.itab2[r][c];
  }
  std::fclose(rs.f1);
  rs.f1 = nullptr;
  if (rs.descr_OK) return {};

  // The true extremes: starting from the first cell, not from fixed bounds
  // that an all-negative or very high DEM never reaches.
  rs.mind = rs.maxd = rs.itab[0][0];
  for (int r = 0; r < rs.nb_lig; ++r)
    for (int c = 0; c < rs.nb_col; ++c) {
      const int v = rs.itab[r][c];
      if (v > rs.maxd) rs.maxd = v;
      if (v < rs.mind) rs.mind = v;
    }
  if (!write_descriptor_lines(rs.f1d, {rs.mind, rs.maxd, rs.pix_size}) || !finish_file(rs.f1d) ||
      !commit_file(rs.tmp_descr1, rs.nomdescr1))
    return {Fault::CannotWrite, {rs.nomdescr1}};
  rs.descr_OK = true;
  return {};
}

Status write_result(RunState &rs, const std::string &trailer) {
  if (rs.BG == 1)
    for (int r = 0; r < rs.nb_lig; ++r)
      for (int c = 0; c < rs.nb_col; ++c)
        if (rs.tab[r][c] == 0) rs.tab[r][c] = 255;

  if (std::fputs(trailer.c_str(), rs.f2d) < 0 || !finish_file(rs.f2d)) return {Fault::CannotWrite, {rs.nomdescr2}};

  const std::size_t row_bytes = static_cast<std::size_t>(rs.nb_col);
  for (int r = 0; r < rs.nb_lig; ++r)
    if (std::fwrite(rs.tab[r], 1, row_bytes, rs.f2) != row_bytes) return {Fault::CannotWrite, {rs.nomim2}};
  if (!finish_file(rs.f2)) return {Fault::CannotWrite, {rs.nomim2}};

  bool descriptor_failed = false;
  if (!commit_pair(rs.tmp_im2, rs.nomim2, rs.tmp_descr2, rs.nomdescr2, descriptor_failed))
    return {Fault::CannotWrite, {descriptor_failed ? rs.nomdescr2 : rs.nomim2}};
  return {};
}
