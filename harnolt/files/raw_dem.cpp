#include "files/raw_dem.h"

#include <cstring>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/cell_format.h"

namespace {

bool ends_with(const std::string &s, const char *tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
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

RawDem::~RawDem() {
  if (f_ != nullptr) std::fclose(f_);
}

std::uint64_t RawDem::bytes_expected() const {
  return static_cast<std::uint64_t>(rows_) * static_cast<std::uint64_t>(cols_) * static_cast<std::uint64_t>(bytes_);
}

RawDemStatus RawDem::open(const std::string &path) {
  if (!raw_dem_name(path, bytes_, descriptor_)) return RawDemStatus::CannotOpen;
  const int fd = ::open(descriptor_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return RawDemStatus::NoDescriptor;
  int val = 0, lo = 0, hi = 0;
  read_descriptor_fields(fd, {&rows_, &cols_, &val, &lo, &hi, &pix_size_});
  ::close(fd);
  if (rows_ <= 0 || cols_ <= 0) return RawDemStatus::BadSize;
  f_ = std::fopen(path.c_str(), "rb");
  if (f_ == nullptr) return RawDemStatus::CannotOpen;
  // A stored raster too short for its descriptor is refused before any grid
  // is made for it; a pipe shows its length only as it is read.
  struct stat st {};
  if (fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < bytes_expected()) {
    read_ = static_cast<std::uint64_t>(st.st_size);
    return RawDemStatus::Short;
  }
  return RawDemStatus::Ok;
}

template <class Out>
RawDemStatus RawDem::read_into(Out *out, int n) {
  const std::size_t cols = static_cast<std::size_t>(cols_);
  // One row of stored cells at a time, so that the staging costs a row only.
  std::vector<std::uint16_t> row16(bytes_ == 2 ? cols : 0);
  std::vector<std::int32_t> row32(bytes_ == 4 && !std::is_same_v<Out, std::int32_t> ? cols : 0);
  for (int r = 0; r < n; ++r) {
    Out *dst = out + static_cast<std::size_t>(r) * cols;
    void *buf = bytes_ == 2 ? static_cast<void *>(row16.data())
                : std::is_same_v<Out, std::int32_t> ? static_cast<void *>(dst)
                                                    : static_cast<void *>(row32.data());
    const std::size_t want = cols * static_cast<std::size_t>(bytes_);
    const std::size_t got = std::fread(buf, 1, want, f_);
    read_ += got;
    if (got != want) return std::ferror(f_) ? RawDemStatus::CannotRead : RawDemStatus::Short;
    if (bytes_ == 2) {
      from_little_endian(row16.data(), cols);
      for (std::size_t c = 0; c < cols; ++c) dst[c] = static_cast<Out>(row16[c]);
    } else if constexpr (std::is_same_v<Out, std::int32_t>) {
      from_little_endian(dst, cols);
    } else {
      from_little_endian(row32.data(), cols);
      for (std::size_t c = 0; c < cols; ++c) dst[c] = static_cast<Out>(row32[c]);
    }
  }
  return RawDemStatus::Ok;
}

RawDemStatus RawDem::read_rows(std::int32_t *out, int n) { return read_into(out, n); }
RawDemStatus RawDem::read_rows(float *out, int n) { return read_into(out, n); }
