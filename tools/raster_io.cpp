#include "raster_io.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace tools {

namespace {

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads an optionally signed decimal integer at pos, skipping whitespace first.
bool next_int(const std::string &t, std::size_t &pos, long long &out) {
  while (pos < t.size() && std::isspace(static_cast<unsigned char>(t[pos]))) ++pos;
  std::size_t p = pos;
  bool neg = false;
  if (p < t.size() && (t[p] == '-' || t[p] == '+')) neg = t[p++] == '-';
  if (p >= t.size() || !std::isdigit(static_cast<unsigned char>(t[p]))) return false;
  long long v = 0;
  while (p < t.size() && std::isdigit(static_cast<unsigned char>(t[p]))) {
    v = v * 10 + (t[p++] - '0');
    if (v > 2147483648LL) return false;
  }
  v = neg ? -v : v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  pos = p;
  out = v;
  return true;
}

void check_size(const Descriptor &d, const std::string &what) {
  if (d.rows <= 0 || d.cols <= 0)
    throw ToolError(what + ": rows and columns must be positive, got " + std::to_string(d.rows) + " x " +
                    std::to_string(d.cols));
  if (static_cast<long long>(d.rows) * d.cols > 400LL * 1000 * 1000)
    throw ToolError(what + ": " + std::to_string(d.rows) + " x " + std::to_string(d.cols) + " cells is too large");
}

}  // namespace

std::string read_file(const std::string &path, const std::string &what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot open " + what + " " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw ToolError("cannot read " + what + " " + path);
  return s.str();
}

std::string descriptor_path(const std::string &raw_path) {
  if (!ends_with(raw_path, ".raw")) throw ToolError("expected a raster file ending in .raw, got " + raw_path);
  return raw_path.substr(0, raw_path.size() - 4) + ".txt";
}

Descriptor parse_descriptor(const std::string &text, const std::string &what, std::string *rest) {
  long long v[6];
  std::size_t pos = 0;
  for (int k = 0; k < 6; ++k)
    if (!next_int(text, pos, v[k]))
      throw ToolError(what + ": expected six integers (rows, columns, bytes per cell, min, max, pixel size), found " +
                      std::to_string(k));
  if (rest) *rest = text.substr(pos);
  Descriptor d;
  d.rows = static_cast<int>(v[0]);
  d.cols = static_cast<int>(v[1]);
  d.bytes = static_cast<int>(v[2]);
  d.min = static_cast<int>(v[3]);
  d.max = static_cast<int>(v[4]);
  d.pix_size = static_cast<int>(v[5]);
  return d;
}

Dem read_dem(const std::string &raw_path) {
  const std::string dpath = descriptor_path(raw_path);
  Dem dem;
  dem.d = parse_descriptor(read_file(dpath, "DEM descriptor"), "DEM descriptor " + dpath);
  check_size(dem.d, "DEM descriptor " + dpath);
  int w = 0;
  if (ends_with(raw_path, "_m2.raw")) w = 2;
  else if (ends_with(raw_path, "_m4.raw")) w = 4;
  else if (dem.d.bytes == 2 || dem.d.bytes == 4) w = dem.d.bytes;
  else
    throw ToolError("cannot tell the cell width of " + raw_path +
                    ": name it _m2.raw (16 bits) or _m4.raw (32 bits), or put 2 or 4 in the descriptor's third line");

  const std::string raw = read_file(raw_path, "DEM raster");
  const std::size_t n = static_cast<std::size_t>(dem.d.rows) * dem.d.cols;
  if (raw.size() != n * w)
    throw ToolError("DEM raster " + raw_path + " holds " + std::to_string(raw.size()) + " bytes, but " +
                    std::to_string(dem.d.rows) + " x " + std::to_string(dem.d.cols) + " cells of " +
                    std::to_string(w) + " bytes need " + std::to_string(n * w));
  dem.z.resize(n);
  const auto *b = reinterpret_cast<const unsigned char *>(raw.data());
  for (std::size_t k = 0; k < n; ++k) {
    if (w == 2) {
      dem.z[k] = static_cast<std::int32_t>(b[2 * k] | (b[2 * k + 1] << 8));
    } else {
      const std::uint32_t u = static_cast<std::uint32_t>(b[4 * k]) | (static_cast<std::uint32_t>(b[4 * k + 1]) << 8) |
                              (static_cast<std::uint32_t>(b[4 * k + 2]) << 16) |
                              (static_cast<std::uint32_t>(b[4 * k + 3]) << 24);
      dem.z[k] = static_cast<std::int32_t>(u);  // two's complement: FF FF FF FF is -1
    }
  }
  return dem;
}

Result read_result(const std::string &raw_path) {
  const std::string dpath = descriptor_path(raw_path);
  Result r;
  std::string trailer;
  r.d = parse_descriptor(read_file(dpath, "result descriptor"), "result descriptor " + dpath, &trailer);
  check_size(r.d, "result descriptor " + dpath);

  // The trailer's first two integers are the observation row and column, in
  // every language the dialogue speaks.
  std::size_t pos = 0;
  long long rc[2];
  int found = 0;
  while (found < 2 && pos < trailer.size()) {
    if (next_int(trailer, pos, rc[found])) ++found;
    else ++pos;
  }
  if (found == 2) {
    r.has_observer = true;
    r.obs_row = static_cast<int>(rc[0]);
    r.obs_col = static_cast<int>(rc[1]);
  }

  const std::string raw = read_file(raw_path, "result raster");
  const std::size_t n = static_cast<std::size_t>(r.d.rows) * r.d.cols;
  if (raw.size() != n)
    throw ToolError("result raster " + raw_path + " holds " + std::to_string(raw.size()) + " bytes, but " +
                    std::to_string(r.d.rows) + " x " + std::to_string(r.d.cols) + " one-byte cells need " +
                    std::to_string(n));
  r.cells.assign(raw.begin(), raw.end());
  for (std::size_t k = 0; k < n; ++k)
    if (r.cells[k] != 0 && r.cells[k] != 1 && r.cells[k] != 255)
      throw ToolError("result raster " + raw_path + ": cell " + std::to_string(k / r.d.cols) + ", " +
                      std::to_string(k % r.d.cols) + " holds " + std::to_string(r.cells[k]) +
                      "; a result holds only 1 (visible), 0 or 255 (background)");
  return r;
}

void write_file_atomically(const std::string &path, const void *data, std::size_t size) {
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  std::FILE *f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw ToolError("cannot create " + tmp + ": " + std::strerror(errno));
  const bool ok = std::fwrite(data, 1, size, f) == size;
  const bool closed = std::fclose(f) == 0;
  std::error_code ec;
  if (!ok || !closed) {
    fs::remove(tmp, ec);
    throw ToolError("cannot write " + tmp);
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw ToolError("cannot rename " + tmp + " to " + path + ": " + ec.message());
  }
}

}  // namespace tools
