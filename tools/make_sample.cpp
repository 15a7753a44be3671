// make_sample: writes a generated 16-bit DEM and its descriptor,
// FOLDER/NAME_m2.raw and FOLDER/NAME_m2.txt, and reports its highest cell.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "raster_io.h"
#include "terrain.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: make_sample [--seed N] [--rows R] [--cols C] FOLDER NAME\n"
               "  writes FOLDER/NAME_m2.raw and FOLDER/NAME_m2.txt (default %d x %d cells, pixel size %d)\n",
               tools::kDefaultRows, tools::kDefaultCols, tools::kSamplePixelSize);
}

// The whole string has to be a number: end == s catches text with no digits and *end catches
// trailing characters, so "12x" fails. On failure out keeps its earlier value.
bool parse_number(const char *s, long long lo, long long hi, long long &out) {
  char *end = nullptr;
  const long long v = std::strtoll(s, &end, 10);
  if (end == s || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  long long seed = static_cast<long long>(tools::kDefaultSeed), rows = tools::kDefaultRows, cols = tools::kDefaultCols;
  std::string pos[2];
  int npos = 0;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    // Points at the variable the option sets, so one parsing branch serves the three options; null
    // means the argument is something else.
    long long *target = a == "--seed" ? &seed : a == "--rows" ? &rows : a == "--cols" ? &cols : nullptr;
    if (target) {
      const long long hi = target == &seed ? 0x7FFFFFFFFFFFFFFFLL : 10000;
      // The upper bound of 10000 lets rows and cols fit an int later, and 10000 x 10000 is 100
      // million cells, under the 400 million that the raster reader accepts.
      if (k + 1 >= argc || !parse_number(argv[k + 1], target == &seed ? 0 : 2, hi, *target)) {
        std::fprintf(stderr, "make_sample: %s needs a number%s\n", a.c_str(), target == &seed ? "" : " from 2 to 10000");
        return 2;
      }
      // Steps over the value, which would otherwise be taken as a positional argument.
      ++k;
    } else if (!a.empty() && a[0] == '-') {
      usage();
      return 2;
    } else if (npos < 2) {
      pos[npos++] = a;
    } else {
      usage();
      return 2;
    }
  }
  if (npos != 2) {
    usage();
    return 2;
  }

  try {
    const tools::Terrain t = tools::make_terrain(static_cast<std::uint64_t>(seed), static_cast<int>(rows),
                                                 static_cast<int>(cols));
    std::error_code ec;
    std::filesystem::create_directories(pos[0], ec);
    // The error code is tested rather than the return value, because create_directories returns
    // false without an error when the folder already exists.
    if (ec) throw tools::ToolError("cannot create folder " + pos[0] + ": " + ec.message());

    std::string raw;
    raw.reserve(t.z.size() * 2);
    for (std::uint16_t v : t.z) {  // little-endian whatever the host
      // Low byte first: 2450 is 0x0992 and is written as 92 09.
      raw += static_cast<char>(v & 0xFF);
      raw += static_cast<char>(v >> 8);
    }
    // The order must match parse_descriptor: rows, columns, bytes per cell, min, max, pixel size.
    // The 2 agrees with the two bytes per cell written above.
    const std::string txt = std::to_string(t.rows) + "\n" + std::to_string(t.cols) + "\n2\n" + std::to_string(t.min) +
                            "\n" + std::to_string(t.max) + "\n" + std::to_string(tools::kSamplePixelSize) + "\n";
    const std::string base = (std::filesystem::path(pos[0]) / pos[1]).string();
    // Each file is replaced whole, but the pair is not: if the descriptor fails, the new raster is
    // already in place.
    tools::write_file_atomically(base + "_m2.raw", raw.data(), raw.size());
    tools::write_file_atomically(base + "_m2.txt", txt.data(), txt.size());
    std::printf("wrote %s_m2.raw and %s_m2.txt: %d rows, %d columns, elevations %d to %d\n", base.c_str(),
                base.c_str(), t.rows, t.cols, t.min, t.max);
    std::printf("highest cell: row %d column %d\n", t.summit_row, t.summit_col);
  } catch (const tools::ToolError &e) {
    std::fprintf(stderr, "make_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
