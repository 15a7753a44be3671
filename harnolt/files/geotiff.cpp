/*
 * Reads and writes one-band GeoTIFFs through libtiff, spreading the work over threads.
 * Reader::open checks a file and keeps its shape, nodata, geotransform and GeoKeys, then closes
 * it; Reader::read needs a successful open and has each thread reopen the path, decode bands taken
 * from a shared counter and hand them to the caller's callback. A Writer goes through create, then
 * write for each band, then close: tiles are compressed in parallel in memory, and the calling
 * thread alone passes them to libtiff. Errors from libtiff are caught per handle in a Messages,
 * while crs_of interprets GeoKeys without touching a file.
 */
#include "files/geotiff.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <libdeflate.h>
#include <tiffio.h>

namespace geotiff {

namespace {

// The GeoTIFF tags and GDAL's two. libtiff reads tags it does not know as
// anonymous values of their stored type; a file being written is told them
// (on its own handle: no extender of libtiff's, which is the process's).
constexpr ttag_t kPixelScale = 33550, kTiepoint = 33922, kTransformation = 34264, kKeyDirectory = 34735,
                 kDoubleParams = 34736, kAsciiParams = 34737, kGdalMetadata = 42112, kGdalNodata = 42113;

// Writable arrays, since TIFFFieldInfo takes its name as a plain char *; static, since libtiff
// goes on using the names after the merge.
char kPixelScaleName[] = "ModelPixelScaleTag", kTiepointName[] = "ModelTiepointTag",
     kTransformationName[] = "ModelTransformationTag", kKeyDirectoryName[] = "GeoKeyDirectoryTag",
     kDoubleParamsName[] = "GeoDoubleParamsTag", kAsciiParamsName[] = "GeoAsciiParamsTag",
     kGdalMetadataName[] = "GDALMetadata", kGdalNodataName[] = "GDALNoDataValue";

// The -1 counts mean a variable number of values. The numeric tags pass a 16-bit count before the
// array in TIFFSetField; the text ones, with 0 as their pass-count flag, take just the string.
const TIFFFieldInfo kFields[] = {
    {kPixelScale, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kPixelScaleName},
    {kTiepoint, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kTiepointName},
    {kTransformation, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kTransformationName},
    {kKeyDirectory, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, kKeyDirectoryName},
    {kDoubleParams, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kDoubleParamsName},
    {kAsciiParams, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, kAsciiParamsName},
    {kGdalMetadata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, kGdalMetadataName},
    {kGdalNodata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, kGdalNodataName},
};


// libtiff's messages for one handle: the first error kept for ours, the
// warnings dropped (a reader that cannot take a file says why itself).
struct Messages {
  // Empty until libtiff reports an error, so callers test it to choose a message of their own.
  std::string error;
};
// The module (often the file's name, a temporary one for a result) is left out.
int on_error(TIFF *, void *user, const char *, const char *fmt, va_list ap) {
  auto *m = static_cast<Messages *>(user);
  // Later errors often only follow from the first, so they are dropped. A text longer than the
  // buffer is cut at 511 characters.
  if (m != nullptr && m->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    m->error = buf;
  }
  // Nonzero tells libtiff the message is dealt with, so its process-wide handler does not print it
  // as well.
  return 1;
}
int on_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// A handle on path in mode, its messages into m. Files are read without
// mapping them ("rm"): the pages of a mapped DEM stay resident beside its
// grid for the whole read, half as much memory again.
TIFF *open_tiff(const std::string &path, const char *mode, Messages &m) {
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return nullptr;
  // The handle keeps the address of m, not a copy, so m must outlive the handle. The options
  // themselves may be freed once the open returns.
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &m);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &m);
  TIFF *tif = TIFFOpenExt(path.c_str(), mode, opts);
  TIFFOpenOptionsFree(opts);
  return tif;
}

// Tags whose values a raster library keeps as metadata only: they change
// nothing of the cells, their place or their nodata.
bool harmless_tag(ttag_t t) {
  // libtiff's tag list leaves out the fields it keeps in fixed places, such as width or
  // compression, so these need no case here. kTransformation and kGdalMetadata have none either,
  // so a file with one of them is refused by Reader::open.
  switch (t) {
    case TIFFTAG_DOCUMENTNAME: case TIFFTAG_IMAGEDESCRIPTION: case TIFFTAG_MAKE: case TIFFTAG_MODEL:
    case TIFFTAG_PAGENAME: case TIFFTAG_SOFTWARE: case TIFFTAG_DATETIME: case TIFFTAG_ARTIST:
    case TIFFTAG_HOSTCOMPUTER: case TIFFTAG_COPYRIGHT: case TIFFTAG_XRESOLUTION: case TIFFTAG_YRESOLUTION:
    case TIFFTAG_RESOLUTIONUNIT: case TIFFTAG_SMINSAMPLEVALUE: case TIFFTAG_SMAXSAMPLEVALUE:
    case kPixelScale: case kTiepoint: case kKeyDirectory: case kDoubleParams: case kAsciiParams: case kGdalNodata:
      return true;
    default:
      return false;
  }
}

// The codecs whose decoding every build of libtiff shares with the raster
// library's: lossless ones.
bool known_codec(std::uint16_t c) {
  switch (c) {
    case COMPRESSION_NONE: case COMPRESSION_LZW: case COMPRESSION_ADOBE_DEFLATE: case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS: case COMPRESSION_ZSTD: case COMPRESSION_LZMA:
      // A codec's number can be known to a libtiff built without it; asking here refuses the file
      // at open instead of failing in the middle of the read.
      return TIFFIsCODECConfigured(c) != 0;
    default:
      return false;
  }
}

// An anonymous tag's values, when it holds the type asked for.
template <class T>
bool values(TIFF *tif, ttag_t tag, TIFFDataType type, std::vector<T> &out) {
  // A null field means the tag was not met in this file. The pass-count test matters because the
  // variadic call below hands libtiff a count pointer and a value pointer, which is right only for
  // fields of that kind.
  const TIFFField *f = TIFFFieldWithTag(tif, tag);
  if (f == nullptr || TIFFFieldDataType(f) != type || !TIFFFieldPassCount(f)) return false;
  std::uint32_t n32 = 0;
  std::uint16_t n16 = 0;
  void *p = nullptr;
  // libtiff writes the count through the pointer at the width the field declares, 32 bits for
  // TIFF_VARIABLE2 and 16 otherwise, so the variable passed must match.
  const bool wide = TIFFFieldReadCount(f) == TIFF_VARIABLE2;
  if ((wide ? TIFFGetField(tif, tag, &n32, &p) : TIFFGetField(tif, tag, &n16, &p)) != 1 || p == nullptr) return false;
  const std::size_t n = wide ? n32 : n16;
  // Copied, because the array belongs to the handle and goes when it is closed.
  out.assign(static_cast<const T *>(p), static_cast<const T *>(p) + n);
  return true;
}
bool text(TIFF *tif, ttag_t tag, std::string &out) {
  std::vector<char> c;
  if (!values(tif, tag, TIFF_ASCII, c)) return false;
  // The stored count normally includes the terminating NUL; the text ends at the first one, or at
  // the count when there is none.
  out.assign(c.begin(), std::find(c.begin(), c.end(), '\0'));
  return true;
}

// GeoKeys: 1024 the model type, 1025 the raster type, 1026 a citation,
// 2048 the geographic CRS, 2049 its citation, 2054 its angular unit, 3072
// the projected CRS, 3073 its citation, 3076 its linear unit.
struct Geographic {
  int code;
  // Semi-major axis in metres and inverse flattening, compared exactly by crs_of with the values a
  // file states.
  double a, invf;
};
// Geographic CRSs in degrees, on WGS 84 or GRS 1980.
constexpr Geographic kGeographic[] = {
    {4326, 6378137.0, 298.257223563}, {4258, 6378137.0, 298.257222101}, {4269, 6378137.0, 298.257222101},
    {4283, 6378137.0, 298.257222101}, {7844, 6378137.0, 298.257222101}, {4167, 6378137.0, 298.257222101},
};
// Projected CRSs in metres: WGS 84, ETRS89 and NAD83 UTM zones, Web
// Mercator, ETRS89 LAEA Europe, Lambert-93, the British National Grid.
bool metric_projected(int c) {
  return (c >= 32601 && c <= 32660) || (c >= 32701 && c <= 32760) || (c >= 25828 && c <= 25838) ||
         (c >= 26901 && c <= 26923) || c == 3857 || c == 3035 || c == 2154 || c == 27700;
}

}  // namespace

// The default covers the three 32-bit types, so a new type of another width needs a case of its
// own.
std::size_t sample_bytes(Sample s) {
  switch (s) {
    case Sample::byte: return 1;
    case Sample::int16: case Sample::uint16: return 2;
    default: return 4;
  }
}

// A file without keys is accepted with neither geographic nor projected set, so a true return
// alone does not mean that the CRS is known.
bool crs_of(const GeoKeys &keys, Crs &crs, std::string &why) {
  crs = Crs{};
  if (!keys.any()) return true;
  const auto &d = keys.directory;
  // The directory is a header of four shorts, the last being the number of keys, then four shorts
  // a key: 3 keys need 16. The first test must come first, as it makes d[3] readable.
  if (d.size() < 4 || d.size() < 4 + 4 * static_cast<std::size_t>(d[3])) {
    why = "its GeoKey directory is cut short";
    return false;
  }
  int model = 0, geographic = 0, projected = 0;
  // The ellipsoid's axis and inverse flattening, written beside the code.
  double axis = 0, invf = 0;
  for (std::size_t k = 0; k < d[3]; ++k) {
    const std::uint16_t id = d[4 + 4 * k], where = d[5 + 4 * k], count = d[6 + 4 * k], value = d[7 + 4 * k];
    // A location of 0 means the value sits in the entry itself; otherwise the location is the tag
    // that holds it and value is an index there.
    const bool inline_short = where == 0;
    switch (id) {
      case 2057: case 2059:
        // The index is checked against the parameters really stored, since it comes from the file
        // and is used to subscript them below.
        if (where != 34736 || count != 1 || value >= keys.doubles.size()) {
          why = "its ellipsoid's GeoKeys";
          return false;
        }
        (id == 2057 ? axis : invf) = keys.doubles[value];
        break;
      case 1026: case 2049: case 3073:
        break;  // citations: names only
      // A model stored elsewhere stays 0, which neither branch after the loop accepts, so the file
      // is refused there.
      case 1024: if (inline_short) model = value; break;
      case 2048: if (inline_short) geographic = value; break;
      case 3072: if (inline_short) projected = value; break;
      // Keys that must hold the one value this reads: cells as areas, the
      // degree, the metre.
      case 1025: case 2054: case 3076: {
        const std::uint16_t want = id == 1025 ? 1 : id == 2054 ? 9102 : 9001;
        if (inline_short && value == want) break;
        why = id == 1025 ? "its cells are points (RasterPixelIsPoint)"
              : id == 2054 ? "its angular unit is not the degree"
                           : "its linear unit is not the metre";
        return false;
      }
      default:
        // An unknown key might change the meaning of the coordinates, so it refuses the file
        // rather than being passed over.
        why = "it has the GeoKey " + std::to_string(id);
        return false;
    }
  }
  // The table of projected codes holds no ellipsoid to compare with, so a file that states one
  // beside such a code is refused.
  if (model == 1 && projected != 0 && metric_projected(projected) && axis == 0 && invf == 0) {
    crs.projected = true;
    crs.unit_name = "metre";
    return true;
  }
  if (model == 2 && projected == 0)
    for (const Geographic &g : kGeographic)
      if (g.code == geographic && (axis == 0 || axis == g.a) && (invf == 0 || invf == g.invf)) {
        // Reached when the code is in the table and the stated axis and flattening, where not 0,
        // equal its own: 4326 with an inverse flattening of 298.257222101 does not match and ends
        // in the refusal below.
        crs.geographic = true;
        crs.semi_major = g.a;
        crs.inverse_flattening = g.invf;
        return true;
      }
  why = "its CRS (model " + std::to_string(model) + ", EPSG " + std::to_string(projected ? projected : geographic) +
        ") is not one harnolt knows without GDAL";
  return false;
}

// Nothing to close: open and read each close the handles they use, and only the path is kept
// between them.
Reader::~Reader() = default;

// Members are filled as the checks go, so after a false return some may already be set and none
// should be relied on.
bool Reader::open(const std::string &path, std::string &why) {
  path_ = path;
  Messages m;
  TIFF *tif = open_tiff(path, "rm", m);
  if (tif == nullptr) {
    why = m.error.empty() ? "libtiff cannot open it" : m.error;
    return false;
  }
  // Closes the handle on each return below. It is declared after m and so destroyed before it,
  // which keeps the error handler's target alive during TIFFClose.
  struct Close {
    TIFF *t;
    ~Close() { TIFFClose(t); }
  } closing{tif};
  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK,
                compression = COMPRESSION_NONE;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  std::uint64_t *subifds = nullptr;
  // A file without this tag is accepted; one that has it must say that the lowest value is black.
  const bool has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
  // The comma expression stores the reason and then yields false as the return value; the checks
  // below use the same form.
  if (TIFFNumberOfDirectories(tif) != 1) return why = "it holds more than one image", false;
  if (std::uint16_t n = 0; TIFFGetField(tif, TIFFTAG_SUBIFD, &n, &subifds) == 1 && n > 0)
    return why = "it holds sub-images", false;
  if (spp != 1) return why = "it has " + std::to_string(spp) + " samples a pixel", false;
  // Rows stored in another order, or volumes, are read otherwise.
  if (std::uint16_t o = ORIENTATION_TOPLEFT; TIFFGetField(tif, TIFFTAG_ORIENTATION, &o) == 1 && o != ORIENTATION_TOPLEFT)
    return why = "its orientation", false;
  if (std::uint32_t depth = 1; TIFFGetField(tif, TIFFTAG_IMAGEDEPTH, &depth) == 1 && depth != 1)
    return why = "its depth", false;
  if (has_photometric && photometric != PHOTOMETRIC_MINISBLACK) return why = "its photometric interpretation", false;
  // Sizes are held as int from here on, and a side above 0x7fffffff would not fit.
  if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) return why = "its size", false;
  if (!known_codec(compression)) return why = "its compression (" + std::to_string(compression) + ")", false;
  // Width and format must match as a pair: signed bytes, 16-bit floats and 64-bit cells fall
  // through to the refusal.
  if (bps == 8 && format == SAMPLEFORMAT_UINT) sample_ = Sample::byte;
  else if (bps == 16 && format == SAMPLEFORMAT_INT) sample_ = Sample::int16;
  else if (bps == 16 && format == SAMPLEFORMAT_UINT) sample_ = Sample::uint16;
  else if (bps == 32 && format == SAMPLEFORMAT_INT) sample_ = Sample::int32;
  else if (bps == 32 && format == SAMPLEFORMAT_UINT) sample_ = Sample::uint32;
  else if (bps == 32 && format == SAMPLEFORMAT_IEEEFP) sample_ = Sample::float32;
  else return why = "its cell type (" + std::to_string(bps) + " bits, format " + std::to_string(format) + ")", false;
  rows_ = static_cast<int>(h);
  cols_ = static_cast<int>(w);
  compressed_ = compression != COMPRESSION_NONE;
  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0 || tw > 65536 || th > 65536) return why = "its tile size", false;
    tile_cols_ = static_cast<int>(tw);
    block_rows_ = static_cast<int>(th);
  } else {
    std::uint32_t rps = h;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    // Without the tag libtiff's default is the largest 32-bit number, meaning one strip for the
    // whole image: 1000 rows then give 1000 here. The lower bound keeps read from dividing by 0.
    block_rows_ = static_cast<int>(std::clamp<std::uint32_t>(rps, 1, h));
  }
  // A block never written reads as whatever the reader makes of it.
  const std::uint32_t blocks = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (std::uint32_t b = 0; b < blocks; ++b)
    if ((TIFFIsTiled(tif) ? TIFFGetStrileByteCount(tif, b) : TIFFGetStrileByteCount(tif, b)) == 0)
      return why = "it has blocks never written", false;
  // Every other tag: only those known to mean nothing for the cells.
  for (int k = 0, n = TIFFGetTagListCount(tif); k < n; ++k) {
    const ttag_t t = TIFFGetTagListEntry(tif, k);
    if (!harmless_tag(t)) return why = "it has the tag " + std::to_string(t), false;
  }
  if (std::string nd; text(tif, kGdalNodata, nd)) {
    char *end = nullptr;
    const double v = std::strtod(nd.c_str(), &end);
    while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
    // The whole text must be one number, blanks after it allowed: "-9999 " gives -9999, while
    // "-9999m" is refused. "nan" is accepted by strtod too.
    if (nd.empty() || end == nd.c_str() || end == nullptr || *end != '\0') return why = "its nodata text", false;
    nodata_ = v;
  } else if (TIFFFieldWithTag(tif, kGdalNodata) != nullptr) {
    // The tag is there but not as text, which must not pass for a file without nodata.
    return why = "its nodata tag", false;
  }
  std::vector<double> scale, tie;
  const bool has_scale = values(tif, kPixelScale, TIFF_DOUBLE, scale),
             has_tie = values(tif, kTiepoint, TIFF_DOUBLE, tie);
  if (has_scale || has_tie) {
    // Scale and tiepoint only make a geotransform together. Six numbers are exactly one tiepoint:
    // column, row and level in the raster, then x, y and z on the ground.
    if (!has_scale || !has_tie || scale.size() < 2 || tie.size() != 6) return why = "its georeferencing", false;
    // Written as a negated test so that a NaN scale is refused along with zero and negative ones.
    if (!(scale[0] > 0 && scale[1] > 0)) return why = "its pixel scale", false;
    // Moves the tiepoint back to the raster's top left corner. With a scale of 30 and column 10,
    // row 10 tied to 500000, 4100000, the origin is 499700, 4100300.
    gt_[0] = tie[3] - tie[0] * scale[0];
    gt_[1] = scale[0];
    gt_[2] = 0;
    gt_[3] = tie[4] + tie[1] * scale[1];
    gt_[4] = 0;
    // Negative because row numbers grow southward while y grows northward.
    gt_[5] = -scale[1];
    has_gt_ = true;
  }
  // Kept as stored, '|' separators and all: they go into the result as they are.
  if (TIFFFieldWithTag(tif, kKeyDirectory) != nullptr && !values(tif, kKeyDirectory, TIFF_SHORT, keys_.directory))
    return why = "its GeoKey directory", false;
  if (TIFFFieldWithTag(tif, kDoubleParams) != nullptr && !values(tif, kDoubleParams, TIFF_DOUBLE, keys_.doubles))
    return why = "its GeoKey parameters", false;
  if (TIFFFieldWithTag(tif, kAsciiParams) != nullptr) {
    std::vector<char> c;
    if (!values(tif, kAsciiParams, TIFF_ASCII, c)) return why = "its GeoKey text", false;
    keys_.ascii.assign(c.begin(), std::find(c.begin(), c.end(), '\0'));
  }
  return true;
}

bool Reader::read(unsigned threads, const Take &take, std::string &error) const {
  // Rounded up so that a short last band counts: 1000 rows in blocks of 256 make 4 chunks, the
  // last of 232 rows.
  const int chunks = (rows_ + block_rows_ - 1) / block_rows_;
  // A thread beyond the number of chunks would find nothing to do; a request for 0 becomes 1.
  threads = std::clamp<unsigned>(threads, 1, static_cast<unsigned>(chunks));
  // An uncompressed file reads no faster beyond a few threads.
  if (!compressed_) threads = std::min(threads, 4u);
  const std::size_t bytes = sample_bytes(sample_), row_bytes = bytes * static_cast<std::size_t>(cols_);
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::string first_error;
  // Starts past the last row, so the first failure reported is always taken.
  int first_row = rows_;
  const auto fail = [&](int r0, const std::string &why) {
    std::lock_guard<std::mutex> hold(lock);
    // Of the failures reported, the one nearest the top of the raster is kept, whichever thread
    // came first; a failure that belongs to no band counts as row 0.
    if (r0 < first_row) first_row = r0, first_error = why;
    stop = true;
  };
  // An exception that left a thread would end the process, so whatever is thrown inside, by take
  // as well, is caught and turned into an error.
  const auto work = [&]() noexcept {
    try {
      Messages m;
      // A libtiff handle carries its own file position and decoder state and cannot be shared
      // between threads.
      TIFF *tif = open_tiff(path_, "rm", m);
      if (tif == nullptr) return fail(0, "cannot read " + path_ + (m.error.empty() ? "" : ": " + m.error));
      std::vector<unsigned char> band(static_cast<std::size_t>(block_rows_) * row_bytes);
      std::vector<unsigned char> tile(tile_cols_ > 0 ? static_cast<std::size_t>(TIFFTileSize(tif)) : 0);
      // The increment hands each chunk to exactly one thread. After a failure the others finish
      // the band they are on and take no more.
      for (int k; !stop && (k = next++) < chunks;) {
        const int r0 = k * block_rows_, n = std::min(block_rows_, rows_ - r0);
        bool ok = true;
        if (tile_cols_ == 0) {
          // The last strip may hold fewer rows than the others, so only the bytes of the n rows
          // left are asked for.
          ok = TIFFReadEncodedStrip(tif, static_cast<std::uint32_t>(k), band.data(),
                                    static_cast<tmsize_t>(static_cast<std::size_t>(n) * row_bytes)) >= 0;
        } else {
          for (int c0 = 0; ok && c0 < cols_; c0 += tile_cols_) {
            const std::uint32_t t = TIFFComputeTile(tif, static_cast<std::uint32_t>(c0), static_cast<std::uint32_t>(r0), 0, 0);
            // Tiles are stored at full size even where they hang over the raster's edge, so each
            // is decoded apart and only its real cells are copied into the band.
            ok = TIFFReadEncodedTile(tif, t, tile.data(), static_cast<tmsize_t>(tile.size())) >= 0;
            // At 1000 columns and tiles of 256, the tile starting at column 768 gives 232 cells a
            // row.
            const std::size_t w = bytes * static_cast<std::size_t>(std::min(tile_cols_, cols_ - c0));
            for (int r = 0; ok && r < n; ++r)
              std::memcpy(band.data() + static_cast<std::size_t>(r) * row_bytes + bytes * static_cast<std::size_t>(c0),
                          tile.data() + static_cast<std::size_t>(r) * bytes * static_cast<std::size_t>(tile_cols_), w);
          }
        }
        std::string why;
        if (!ok) {
          fail(r0, "cannot read " + path_ + " at rows " + std::to_string(r0) + " to " + std::to_string(r0 + n - 1) +
                       (m.error.empty() ? "" : ": " + m.error));
        } else if (!take(r0, n, band.data(), why)) {
          fail(r0, why);
        }
      }
      TIFFClose(tif);
    } catch (...) {
      fail(0, "not enough memory to read " + path_);
    }
  };
  std::vector<std::thread> helpers;
  try {
    // Counted from 1, because the calling thread is the remaining worker and can finish the read
    // alone if no helper starts.
    for (unsigned k = 1; k < threads; ++k) helpers.emplace_back(work);
  } catch (const std::system_error &) {
    // No more threads: those started share the work.
  }
  work();
  // After the joins no other thread touches first_error, so it is read below without the lock.
  for (std::thread &t : helpers) t.join();
  if (!stop) return true;
  error = first_error;
  return false;
}

// ---------------------------------------------------------------------------

Writer::~Writer() {
  // Reached with a handle when create failed after opening or close was never called; close clears
  // tif_, so nothing is closed twice.
  if (tif_ != nullptr) TIFFClose(static_cast<TIFF *>(tif_));
}

namespace {
Messages &writer_messages() {
  // One writer a run, on one thread at a time.
  static Messages m;
  // Static, because the open handle keeps its address from one call to the next. create clears it,
  // and as only the first error is kept, write and close report the earliest since then.
  return m;
}
}  // namespace

// On failure after the open the handle stays in tif_ for the destructor to close. A null gt writes
// no georeferencing, and absent nodata or empty keys write no tag.
bool Writer::create(const std::string &path, int rows, int cols, Sample sample, const double *gt, const GeoKeys &keys,
                    const std::optional<double> &nodata, unsigned threads, std::string &error) {
  path_ = path;
  rows_ = rows;
  cols_ = cols;
  sample_ = sample;
  threads_ = std::max(1u, threads);
  Messages &m = writer_messages();
  m.error.clear();
  // Beyond 4 GB of cells a classic TIFF may not hold them, compressed or not.
  const double size = static_cast<double>(rows) * cols * static_cast<double>(sample_bytes(sample));
  TIFF *tif = open_tiff(path, size > 4.0e9 ? "w8" : "w", m);
  if (tif == nullptr) {
    error = m.error.empty() ? std::string(std::strerror(errno)) : m.error;
    return false;
  }
  tif_ = tif;
  // Must come before the tags are set: libtiff refuses to set a tag that the handle has not been
  // told of.
  TIFFMergeFieldInfo(tif, kFields, sizeof kFields / sizeof kFields[0]);
  const std::uint16_t format = sample == Sample::float32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
  // TIFFSetField is variadic and converts nothing, so the casts give each value the type libtiff
  // will fetch. The chain stops at the first tag refused.
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(cols)) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(rows)) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * sample_bytes(sample))) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1)) &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(COMPRESSION_ADOBE_DEFLATE)) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK)) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG)) &&
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(kTile)) &&
            TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(kTile));
  if (ok && gt != nullptr) {
    // The reverse of Reader::open, tied at column 0, row 0: an origin of 500000, 4100000 with
    // steps of 30 and -30 gives a scale of 30, 30. These tags have no room for gt[2] and gt[4], so
    // the grid must not be rotated.
    double scale[3] = {gt[1], -gt[5], 0}, tie[6] = {0, 0, 0, gt[0], gt[3], 0};
    ok = TIFFSetField(tif, kPixelScale, static_cast<std::uint16_t>(3), scale) &&
         TIFFSetField(tif, kTiepoint, static_cast<std::uint16_t>(6), tie);
  }
  if (ok && keys.any())
    ok = TIFFSetField(tif, kKeyDirectory, static_cast<std::uint16_t>(keys.directory.size()), keys.directory.data()) &&
         (keys.doubles.empty() ||
          TIFFSetField(tif, kDoubleParams, static_cast<std::uint16_t>(keys.doubles.size()), keys.doubles.data())) &&
         (keys.ascii.empty() || TIFFSetField(tif, kAsciiParams, keys.ascii.c_str()));
  if (ok && nodata) {
    char text[64];
    // Spelled out because printf may add a sign to a NaN. Otherwise 18 digits are more than the 17
    // that bring a double back exactly.
    if (std::isnan(*nodata)) std::snprintf(text, sizeof text, "nan");
    else std::snprintf(text, sizeof text, "%.18g", *nodata);
    ok = TIFFSetField(tif, kGdalNodata, text);
  }
  if (!ok) {
    error = m.error;
    return false;
  }
  return true;
}

// Works in two stages: threads compress the band's tiles into memory, then the calling thread
// writes them, as the handle takes one thread at a time. Memory therefore grows with n. Rows lie
// line_bytes apart in cells, 0 meaning without gaps.
bool Writer::write(const void *cells, int r0, int n, std::size_t line_bytes, std::string &error) {
  TIFF *tif = static_cast<TIFF *>(tif_);
  const std::size_t bytes = sample_bytes(sample_);
  if (line_bytes == 0) line_bytes = bytes * static_cast<std::size_t>(cols_);
  // Both are rounded up: 1000 columns and 512 rows make 4 tiles across and 2 down.
  const int across = (cols_ + kTile - 1) / kTile, down = (n + kTile - 1) / kTile;
  const int tiles = across * down;
  const std::size_t tile_bytes = bytes * kTile * kTile;
  // One slot a tile, sized before the threads start; each slot is filled only by the thread that
  // drew its number, so no lock is needed.
  std::vector<std::vector<unsigned char>> packed(static_cast<std::size_t>(tiles));
  std::atomic<int> next{0};
  std::atomic<bool> bad{false};
  const auto work = [&]() noexcept {
    // Each thread has its own compressor, because libdeflate does not allow one to be used by two
    // at once.
    libdeflate_compressor *z = libdeflate_alloc_compressor(1);
    if (z == nullptr) {
      bad = true;
      return;
    }
    try {
      std::vector<unsigned char> tile(tile_bytes);
      for (int t; !bad && (t = next++) < tiles;) {
        // Tiles are numbered row by row: with 4 across, tile 5 is tile row 1, tile column 1, and
        // starts at row 256 of the band and column 256.
        const int tr = t / across, tc = t % across;
        const int rr = tr * kTile, c0 = tc * kTile;
        const int h = std::min(kTile, n - rr), w = std::min(kTile, cols_ - c0);
        // The buffer still holds this thread's previous tile. Clearing it makes the padding of
        // edge tiles zero, so the output does not depend on which thread took which tile.
        std::fill(tile.begin(), tile.end(), 0);
        const auto *src = static_cast<const unsigned char *>(cells);
        for (int r = 0; r < h; ++r)
          std::memcpy(tile.data() + static_cast<std::size_t>(r) * kTile * bytes,
                      src + static_cast<std::size_t>(rr + r) * line_bytes + static_cast<std::size_t>(c0) * bytes,
                      static_cast<std::size_t>(w) * bytes);
        std::vector<unsigned char> &out = packed[static_cast<std::size_t>(t)];
        // With room for the worst case, compression cannot fail for lack of space; the vector is
        // then cut to the real length, which is what gets written.
        out.resize(libdeflate_zlib_compress_bound(z, tile_bytes));
        const std::size_t got = libdeflate_zlib_compress(z, tile.data(), tile_bytes, out.data(), out.size());
        if (got == 0) bad = true;
        out.resize(got);
      }
    } catch (...) {
      bad = true;
    }
    // Placed after the catch so that the compressor is freed when an allocation throws as well.
    libdeflate_free_compressor(z);
  };
  std::vector<std::thread> helpers;
  try {
    for (unsigned k = 1; k < std::min<unsigned>(threads_, static_cast<unsigned>(tiles)); ++k) helpers.emplace_back(work);
  } catch (const std::system_error &) {
    // No more threads: those started share the tiles.
  }
  work();
  for (std::thread &t : helpers) t.join();
  Messages &m = writer_messages();
  if (bad) {
    error = "not enough memory to compress it";
    return false;
  }
  for (int t = 0; t < tiles; ++t) {
    const int tr = t / across, tc = t % across;
    // TIFFComputeTile takes cell coordinates in the whole raster, hence r0 is added to the row
    // within the band.
    const std::uint32_t index = TIFFComputeTile(tif, static_cast<std::uint32_t>(tc * kTile),
                                                static_cast<std::uint32_t>(r0 + tr * kTile), 0, 0);
    std::vector<unsigned char> &out = packed[static_cast<std::size_t>(t)];
    // Cleared so that, when libtiff gives no message, the errno left for the caller comes from
    // this write and not from something earlier.
    errno = 0;
    // The raw call bypasses libtiff's own codec: the bytes must already be the zlib stream that
    // the compression tag declares, with cells in host byte order, the order in which "w" creates
    // a file.
    if (TIFFWriteRawTile(tif, index, out.data(), static_cast<tmsize_t>(out.size())) < 0) {
      error = m.error;
      return false;
    }
    // Swapping with an empty vector frees the memory at once, where clear() would keep it until
    // the whole band is written.
    std::vector<unsigned char>().swap(out);
  }
  return true;
}

// Needs a handle from create. It is taken out of tif_ first, so the destructor leaves it alone
// whether or not the flush succeeds.
bool Writer::close(std::string &error) {
  TIFF *tif = static_cast<TIFF *>(tif_);
  tif_ = nullptr;
  Messages &m = writer_messages();
  errno = 0;
  // Flushed separately because TIFFClose returns nothing: a failure to write the remaining data or
  // the directory could not be seen from it.
  const bool ok = TIFFFlush(tif) == 1;
  TIFFClose(tif);
  if (!ok) {
    error = m.error;
    return false;
  }
  return true;
}

}  // namespace geotiff
