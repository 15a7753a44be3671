/*
 * Loads the elevation grid of a run and writes its descriptors and result raster. Output goes to a
 * temporary file made by create_beside, is synced and closed by finish_file, and takes its final
 * name in commit_file. Meanwhile its path sits both in the run state, for abandon_run, and in a
 * slot table, for the signal handler. RunState carries the open files from the opening steps to
 * lecture, which completes a new DEM descriptor, and to save, which completes the result pair.
 */
#include "raster_files.h"

#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include <sys/stat.h>
#include <unistd.h>

#include "texts.h"

namespace {

// Does not return, so callers go on without testing for failure; abandon_run closes the files and
// removes the temporaries.
[[noreturn]] void fail_on(RunState &rs, Console &con, const Tri &message, const std::string &name) {
  warn(con, rs.idiom, message, {name});
  abandon_run(rs);
}

// Cells are stored least significant byte first; only a big-endian host has
// anything to do.
template <class T>
void from_little_endian(T *cells, int n) {
  if constexpr (std::endian::native == std::endian::big) {
    for (int k = 0; k < n; ++k) {
      // Unsigned, so that the shifts bring in no sign bits. For two bytes, 0x1234 gives r = 0x34,
      // then 0x3412.
      auto u = static_cast<std::make_unsigned_t<T>>(cells[k]);
      std::make_unsigned_t<T> r = 0;
      for (std::size_t b = 0; b < sizeof(T); ++b) r = static_cast<decltype(r)>((r << 8) | ((u >> (8 * b)) & 0xFF));
      cells[k] = static_cast<T>(r);
    }
  } else {
    (void)cells;
    (void)n;
  }
}

// Reads nb_lig rows of nb_col cells, one block read per row straight into the
// row's storage. Refuses a raster shorter than the grid.
template <class T>
void read_rows(RunState &rs, Console &con, T **grid) {
  const std::size_t row_bytes = static_cast<std::size_t>(rs.nb_col) * sizeof(T);
  std::uint64_t total = 0;
  for (int r = 0; r < rs.nb_lig; ++r) {
    // Counted in bytes, so a row cut in mid-cell is reported exactly: for 3 rows of 4 two-byte
    // cells, a 20-byte file gives 8, 8 and 4, and the message says 24 expected, 20 found.
    const std::size_t got = std::fread(grid[r], 1, row_bytes, rs.f1);
    total += got;
    if (got == row_bytes) {
      from_little_endian(grid[r], rs.nb_col);
      continue;
    }
    if (std::ferror(rs.f1)) fail_on(rs, con, txt::cannot_read, rs.nomim1);
    const std::uint64_t expected = static_cast<std::uint64_t>(rs.nb_lig) * row_bytes;
    warn(con, rs.idiom, txt::short_raster, {rs.nomim1, std::to_string(expected), std::to_string(total)});
    abandon_run(rs);
  }
}

// The temporary files alive now, kept where a signal handler can reach them:
// an interrupted run removes them instead of leaving them in the user's folder.
constexpr int kSlots = 4;
char slot_path[kSlots][4096];
volatile std::sig_atomic_t slot_used[kSlots];

void remember(const std::string &path) {
  // A path of up to 4095 characters fits with its terminator. A longer one, or one that finds no
  // free slot, is not registered: it is still removed on the ordinary failure paths, but not by
  // the signal handler.
  if (path.size() >= sizeof slot_path[0]) return;
  for (int k = 0; k < kSlots; ++k)
    if (!slot_used[k]) {
      std::memcpy(slot_path[k], path.c_str(), path.size() + 1);
      // Set after the copy: a handler running before it must not take a half-written name for a
      // live one.
      slot_used[k] = 1;
      return;
    }
}

void forget(const std::string &path) {
  for (int k = 0; k < kSlots; ++k)
    if (slot_used[k] && path == slot_path[k]) slot_used[k] = 0;
}

extern "C" void remove_and_die(int sig) {
  restore_terminal();
  for (int k = 0; k < kSlots; ++k)
    if (slot_used[k]) unlink(slot_path[k]);
  // With the default action back, raising the signal again ends the process by that signal, so the
  // parent sees the true cause instead of an exit status.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

mode_t creation_mode() {
  // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives mode
  // 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

// Reads from the descriptor beneath f, so anything stdio had already buffered from f would be
// missed: call it before other reads on f.
int read_descriptor_fields(std::FILE *f, std::initializer_list<int *> fields) {
  // The "%d" reads of the console, over the descriptor's bytes.
  Console text(fileno(f), nullptr, nullptr);
  int n = 0;
  for (int *field : fields) {
    int v = 0;
    if (text.read_int(v) != ReadStatus::Ok) break;
    *field = v;
    ++n;
  }
  return n;
}

void read_dem_descriptor(RunState &rs) {
  read_descriptor_fields(rs.f1d, {&rs.nb_lig, &rs.nb_col, &rs.val, &rs.mind, &rs.maxd, &rs.pix_size});
}

std::FILE *create_beside(const std::string &final_path, std::string &tmp_path, const char *mode) {
  // A folder in the way of the final name would only show when the finished
  // file is put in place; find out before any work is done.
  struct stat st {};
  if (stat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  std::string name = final_path + ".part-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) return nullptr;
  // mkstemp makes the file private; the finished file gets the usual mode.
  fchmod(fd, creation_mode());
  std::FILE *f = fdopen(fd, mode);
  if (f == nullptr) {
    // The cleanup calls may change errno, which the caller is promised from fdopen.
    const int e = errno;
    close(fd);
    std::remove(name.c_str());
    errno = e;
    return nullptr;
  }
  tmp_path = name;
  remember(tmp_path);
  return f;
}

bool finish_file(std::FILE *&f) {
  bool ok = std::fflush(f) == 0 && !std::ferror(f);
  // Each step runs even when an earlier one failed, since the call stands before "&& ok"; the file
  // is thus closed on every path, and the null pointer keeps abandon_run from closing it twice.
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  f = nullptr;
  return ok;
}

void discard_file(std::string &tmp_path) {
  if (tmp_path.empty()) return;
  std::remove(tmp_path.c_str());
  forget(tmp_path);
  tmp_path.clear();
}

void remove_temporaries_on_interrupt() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, remove_and_die);
}

bool commit_file(std::string &tmp_path, const std::string &final_path) {
  // Both names are in one folder, so the rename replaces an earlier file in a single step. On
  // failure tmp_path and its slot are kept, so that the temporary can still be removed.
  if (std::rename(tmp_path.c_str(), final_path.c_str()) != 0) return false;
  forget(tmp_path);
  tmp_path.clear();
  return true;
}

void start_dem_descriptor(RunState &rs, Console &con) {
  rs.f1d = create_beside(rs.nomdescr1, rs.tmp_descr1, "w");
  if (rs.f1d == nullptr) fail_on(rs, con, txt::cannot_create, rs.nomdescr1);
}

void write_descriptor_lines(RunState &rs, Console &con, std::FILE *f, const std::string &name,
                            std::initializer_list<int> values) {
  for (int v : values)
    if (std::fprintf(f, "%d\n", v) < 0) fail_on(rs, con, txt::cannot_write, name);
}

void create_result_files(RunState &rs, Console &con) {
  rs.f2 = create_beside(rs.nomim2, rs.tmp_im2, "wb");
  if (rs.f2 == nullptr) fail_on(rs, con, txt::cannot_create, rs.nomim2);
  rs.f2d = create_beside(rs.nomdescr2, rs.tmp_descr2, "w");
  if (rs.f2d == nullptr) fail_on(rs, con, txt::cannot_create, rs.nomdescr2);
}

// Same field order as read_dem_descriptor, with min_al and max_al in the place of mind and maxd.
// The file stays open for the text that save appends.
void write_result_header(RunState &rs, Console &con) {
  write_descriptor_lines(rs, con, rs.f2d, rs.nomdescr2, {rs.nb_lig, rs.nb_col, rs.val, rs.min_al, rs.max_al, rs.pix_size});
}

void lecture(RunState &rs, Console &con) {
  rs.mind = 10000000;
  rs.maxd = 0;
  con.print("\n\n");
  if (rs.itype != 0) {
    read_rows(rs, con, rs.itab);
  } else {
    read_rows(rs, con, rs.itab2);
    // Later steps read elevations from itab whichever type the file had.
    for (int r = 0; r < rs.nb_lig; ++r)
      for (int c = 0; c < rs.nb_col; ++c) rs.itab[r][c] = rs.itab2[r][c];
  }
  std::fclose(rs.f1);
  rs.f1 = nullptr;
  if (rs.descr_OK) return;

  // The true extremes: starting from the first cell, not from fixed bounds
  // that an all-negative or very high DEM never reaches.
  rs.mind = rs.maxd = rs.itab[0][0];
  for (int r = 0; r < rs.nb_lig; ++r)
    for (int c = 0; c < rs.nb_col; ++c) {
      const int v = rs.itab[r][c];
      if (v > rs.maxd) rs.maxd = v;
      if (v < rs.mind) rs.mind = v;
    }
  // These are the last three of the six fields; the first three must already have been written to
  // f1d.
  write_descriptor_lines(rs, con, rs.f1d, rs.nomdescr1, {rs.mind, rs.maxd, rs.pix_size});
  if (!finish_file(rs.f1d) || !commit_file(rs.tmp_descr1, rs.nomdescr1)) fail_on(rs, con, txt::cannot_write, rs.nomdescr1);
  rs.descr_OK = true;
}

void save(RunState &rs, Console &con) {
  if (rs.BG == 1)
    for (int r = 0; r < rs.nb_lig; ++r)
      for (int c = 0; c < rs.nb_col; ++c)
        if (rs.tab[r][c] == 0) rs.tab[r][c] = 255;

  std::string trailer = pick(txt::trailer_heading, rs.idiom);
  trailer += fill(pick(txt::trailer_row, rs.idiom), {std::to_string(rs.i_start)});
  trailer += fill(pick(txt::trailer_col, rs.idiom), {std::to_string(rs.j_start)});
  if (rs.BG == 0) trailer += pick(txt::trailer_bg0, rs.idiom);
  if (rs.BG == 1) trailer += pick(txt::trailer_bg255, rs.idiom);
  if (std::fputs(trailer.c_str(), rs.f2d) < 0 || !finish_file(rs.f2d)) fail_on(rs, con, txt::cannot_write, rs.nomdescr2);

  // Result cells take one byte each, so a row is nb_col bytes and needs no byte-order step.
  const std::size_t row_bytes = static_cast<std::size_t>(rs.nb_col);
  for (int r = 0; r < rs.nb_lig; ++r)
    if (std::fwrite(rs.tab[r], 1, row_bytes, rs.f2) != row_bytes) fail_on(rs, con, txt::cannot_write, rs.nomim2);
  if (!finish_file(rs.f2)) fail_on(rs, con, txt::cannot_write, rs.nomim2);

  // Neither file is renamed until both are synced and closed, so a full disk met while writing
  // leaves earlier results under these names as they were.
  if (!commit_file(rs.tmp_im2, rs.nomim2)) fail_on(rs, con, txt::cannot_write, rs.nomim2);
  if (!commit_file(rs.tmp_descr2, rs.nomdescr2)) fail_on(rs, con, txt::cannot_write, rs.nomdescr2);
}
