#include "files/raw_dem.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "engine/workers.h"
#include "files/cell_format.h"
#include "files/token_reader.h"
#include "files/vector_io.h"

namespace {

bool ends_with(const std::string &s, const char *tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
}

void close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Rows of a regular file that one thread reads at their place in the file,
// and rows of a pipe that one vector call reads: megabytes at 8000 columns,
// not a row a call.
constexpr int kBandRows = 64;
constexpr int kBatchRows = 256;
// The most rows of a pipe made resident ahead at once: each time costs a
// start of the threads, about a millisecond.
constexpr int kMostAhead = 64 * kBatchRows;


// Stored cells are least significant byte first; only a big-endian host has
// anything to do.
void to_host_order(void *cells, std::size_t n, int width) {
  if constexpr (std::endian::native == std::endian::big) {
    auto *b = static_cast<unsigned char *>(cells);
    for (std::size_t k = 0; k < n; ++k) std::reverse(b + k * width, b + (k + 1) * width);
  } else {
    (void)cells, (void)n, (void)width;
  }
}

// Reads rows [r0, r1) into the sink's storage, as few calls as the kernel
// allows: at offset `at` of the file when it is not negative (bands read side
// by side), else from where the descriptor stands. got counts the bytes read;
// false when the raster ends or fails before the last of those rows is
// complete (failed then tells which, with errno).
bool read_span(int fd, RowSink &sink, const RawGrid &g, int r0, int r1, off64_t at, std::uint64_t &got, bool &failed) {
  iovec iov[kBatchRows];
  int n = 0;
  for (int r = r0; r < r1; ++r) iov[n++] = {sink.row(r), g.row_bytes()};
  for (int k = 0; k < n;) {
    const ssize_t put =
        at < 0 ? readv(fd, iov + k, n - k) : preadv64(fd, iov + k, n - k, at + static_cast<off64_t>(got));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      failed = put < 0;
      return false;
    }
    got += static_cast<std::uint64_t>(put);
    k = step_past(iov, k, n, static_cast<std::size_t>(put));
  }
  for (int r = r0; r < r1; ++r) to_host_order(sink.row(r), static_cast<std::size_t>(g.cols), g.width);
  return true;
}

// A row's stored cells as Out: 16-bit cells are unsigned, 32-bit ones
// signed.
template <class Stored, class Out>
void widen_chunks(unsigned char *row, std::size_t cols) {
  // The stored cells sit at the end of the row's storage; each chunk is
  // copied out before its cells are written, and a cell written never
  // reaches the stored cells of a later chunk.
  constexpr std::size_t kChunk = 1024;
  const std::size_t from = (sizeof(Out) - sizeof(Stored)) * cols;
  Stored in[kChunk];
  Out out[kChunk];
  for (std::size_t c0 = 0; c0 < cols; c0 += kChunk) {
    const std::size_t n = std::min(kChunk, cols - c0);
    std::memcpy(in, row + from + c0 * sizeof(Stored), n * sizeof(Stored));
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<Out>(in[k]);
    std::memcpy(row + c0 * sizeof(Out), out, n * sizeof(Out));
  }
}

template <class Out>
void widen_row(unsigned char *row, std::size_t cols, int width) {
  if (width == 1) {
    if constexpr (!std::is_same_v<Out, std::uint8_t>) widen_chunks<std::uint8_t, Out>(row, cols);
  } else if (width == 2) {
    widen_chunks<std::uint16_t, Out>(row, cols);
  } else if constexpr (!std::is_same_v<Out, std::int32_t>) {
    widen_chunks<std::int32_t, Out>(row, cols);
  }
}

}  // namespace

bool raw_dem_name(const std::string &path, int &bytes, std::string &descriptor) {
  for (int itype : {0, 1}) {
    const char *raster = dem_raster_suffix(itype);
    if (!ends_with(path, raster)) continue;
    bytes = itype == 0 ? 2 : 4;
    descriptor = path.substr(0, path.size() - std::strlen(raster)) + dem_descriptor_suffix(itype);
    return true;
  }
  return false;
}

RawDemStatus read_descriptor_text(const std::string &path, std::string &text, int &error) {
  // Opened without waiting: a pipe's open would wait for a writer before
  // the check below could refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return RawDemStatus::NoDescriptor;
  }
  const RawDemStatus s = read_descriptor_text(fd, text, error);
  ::close(fd);
  return s;
}

RawDemStatus read_descriptor_text(int fd, std::string &text, int &error) {
  // Only a regular file has an end: a device or a pipe could hold the
  // reading forever.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
    return RawDemStatus::CannotRead;
  }
  if (!S_ISREG(st.st_mode)) return RawDemStatus::NotRegular;
  text.assign(kDescriptorBytes, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      text.clear();
      return RawDemStatus::CannotRead;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  return RawDemStatus::Ok;
}

int parse_descriptor_fields(const std::string &text, std::initializer_list<int *> fields, std::size_t *end) {
  TokenReader in = TokenReader::from_text(text);
  int n = 0;
  if (end != nullptr) *end = 0;
  for (int *field : fields) {
    int v = 0;
    if (in.read_int(v) != ReadStatus::Ok) break;
    *field = v;
    ++n;
    if (end != nullptr) *end = in.offset();
  }
  return n;
}

RawRaster::~RawRaster() {
  if (fd_ >= 0) ::close(fd_);
}

int RawRaster::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

RawDemStatus RawRaster::open(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error_ = errno;
    return RawDemStatus::CannotOpen;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error_ = errno;
    ::close(fd);
    return RawDemStatus::CannotOpen;
  }
  if (S_ISREG(st.st_mode)) {
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    return RawDemStatus::Ok;
  }
  if (!S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return RawDemStatus::NotFileOrPipe;
  }
  // A pipe read at once would end before its writer came; opened the
  // ordinary way it waits for one, and the pipe must still be the one seen.
  const int waiting = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (waiting < 0) {
    error_ = errno;
    close_keeping_errno(fd);
    return RawDemStatus::CannotOpen;
  }
  ::close(fd);
  struct stat again {};
  if (fstat(waiting, &again) != 0 || !S_ISFIFO(again.st_mode) || again.st_dev != st.st_dev ||
      again.st_ino != st.st_ino) {
    ::close(waiting);
    return RawDemStatus::NotFileOrPipe;
  }
  fd_ = waiting;
  return RawDemStatus::Ok;
}

RawDemStatus check_raw_length(int fd, const RawGrid &grid, std::uint64_t &found) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return RawDemStatus::Ok;
  if (static_cast<std::uint64_t>(st.st_size) >= grid.bytes()) return RawDemStatus::Ok;
  found = static_cast<std::uint64_t>(st.st_size);
  return RawDemStatus::Short;
}

RawRead read_raw_rows(int fd, const RawGrid &grid, RowSink &sink, unsigned threads) {
  RawRead result;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // By bands at their place in the file, each handed to the sink at once:
    // copying from the system's cache, the first touch of the rows' pages
    // and the widening go on side by side.
    const int bands = (grid.rows + kBandRows - 1) / kBandRows;
    std::mutex lock;
    std::uint64_t earliest_end = ~std::uint64_t{0};  // where the earliest short band ends
    for_bands(bands, threads, [&](int b) {
      const int r0 = b * kBandRows, r1 = std::min(grid.rows, r0 + kBandRows);
      const std::uint64_t at = static_cast<std::uint64_t>(r0) * grid.row_bytes();
      std::uint64_t got = 0;
      bool failed = false;
      if (read_span(fd, sink, grid, r0, r1, static_cast<off64_t>(at), got, failed)) {
        sink.done(r0, r1);
        return;
      }
      const int why = errno;
      std::lock_guard<std::mutex> hold(lock);
      if (failed && result.status != RawDemStatus::CannotRead) {
        result.status = RawDemStatus::CannotRead;
        result.error = why;
      }
      earliest_end = std::min(earliest_end, at + got);
    });
    if (result.status == RawDemStatus::Ok && earliest_end != ~std::uint64_t{0}) {
      result.status = RawDemStatus::Short;
      result.found = earliest_end;
    }
    return result;
  }
  // A pipe, in order. Its rows are made resident ahead only as far as its
  // bytes have come already, so that a pipe that claims a huge grid and
  // delivers little takes little.
  std::uint64_t total = 0;
  int ready = 0;
  for (int r0 = 0; r0 < grid.rows; r0 += kBatchRows) {
    const int r1 = std::min(grid.rows, r0 + kBatchRows);
    if (r0 > 0 && r0 >= ready) {
      ready = r0 + std::min({r0, kMostAhead, grid.rows - r0});
      sink.ahead(r0, ready);
    }
    bool failed = false;
    if (read_span(fd, sink, grid, r0, r1, -1, total, failed)) {
      sink.done(r0, r1);
      continue;
    }
    if (failed) {
      result.status = RawDemStatus::CannotRead;
      result.error = errno;
    } else {
      result.status = RawDemStatus::Short;
      result.found = total;
    }
    return result;
  }
  return result;
}

template <class Out>
void *FlatRows<Out>::row(int r) {
  const std::size_t cols = static_cast<std::size_t>(shape_.cols);
  auto *storage = reinterpret_cast<unsigned char *>(grid_ + static_cast<std::size_t>(r) * cols);
  return storage + (sizeof(Out) - static_cast<std::size_t>(shape_.width)) * cols;
}

template <class Out>
void FlatRows<Out>::done(int r0, int r1) {
  const std::size_t cols = static_cast<std::size_t>(shape_.cols);
  for (int r = r0; r < r1; ++r)
    widen_row<Out>(reinterpret_cast<unsigned char *>(grid_ + static_cast<std::size_t>(r) * cols), cols, shape_.width);
}

template class FlatRows<std::int32_t>;
template class FlatRows<float>;
template class FlatRows<std::uint8_t>;

void for_bands(int n, unsigned threads, const std::function<void(int)> &work) {
  engine::in_bands(n, threads, [&work](int b) { work(b); });
}

RawDemStatus RawDem::open(const std::string &path) {
  if (!raw_dem_name(path, grid_.width, descriptor_)) {
    error_ = ENOENT;
    return RawDemStatus::CannotOpen;
  }
  std::string text;
  if (RawDemStatus s = read_descriptor_text(descriptor_, text, error_); s != RawDemStatus::Ok) return s;
  int val = 0, lo = 0, hi = 0;
  parse_descriptor_fields(text, {&grid_.rows, &grid_.cols, &val, &lo, &hi, &pix_size_});
  if (grid_.rows <= 0 || grid_.cols <= 0) return RawDemStatus::BadSize;
  if (RawDemStatus s = raster_.open(path); s != RawDemStatus::Ok) {
    error_ = raster_.error();
    return s;
  }
  // A stored raster too short for its descriptor is refused before any grid
  // is made for it.
  return check_raw_length(raster_.fd(), grid_, read_);
}

RawDemStatus RawDem::finish(const RawRead &r) {
  if (r.status == RawDemStatus::Short) read_ = r.found;
  if (r.status == RawDemStatus::CannotRead) error_ = r.error;
  return r.status;
}

RawDemStatus RawDem::read_rows(std::int32_t *out, unsigned threads) {
  FlatRows<std::int32_t> sink(out, grid_);
  return finish(read_raw_rows(raster_.fd(), grid_, sink, threads));
}

RawDemStatus RawDem::read_rows(float *out, unsigned threads) {
  FlatRows<float> sink(out, grid_);
  return finish(read_raw_rows(raster_.fd(), grid_, sink, threads));
}
