// The eight lanes of a bundle as the eight elements of AVX2 vectors: the
// sight lines h and the minor sums x are two vectors of four doubles each,
// the index rule one addition and one truncation per vector, the cells a
// gather and the comparison one vector compare. Only the marks stay one lane
// at a time: each is a relaxed atomic access, as in the portable walk.
#include "engine/walk_vector.h"

#include <atomic>
#include <climits>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HARNOLT_HAS_AVX2_WALK 1
#endif

namespace engine {

namespace {

#ifdef HARNOLT_HAS_AVX2_WALK
bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
bool cpu_has_avx2() { return false; }
#endif

const bool kAvailable = cpu_has_avx2();

}  // namespace

bool vector_walk_available() { return kAvailable; }


#ifdef HARNOLT_HAS_AVX2_WALK

namespace {

// The walk_bundle of sight_line.h for eight lanes, step for step. nb_col is
// the length of every row of the grid.
//
// The cells of a pass come without gathers, which are slow on many
// processors: on a rows-major bundle the lanes are consecutive targets of one
// row, so at every pass they stand on one row of the grid within a few cells
// of each other (the spread of their minor sums is k/passes times that of
// their targets, at most 8 cells, 9 after the index rule). Sixteen cells
// loaded from the leftmost lane's cell cover them all and are picked with
// permutes. The marks of those cells are read the same way, as a hint only:
// a lane whose cell reads 0 goes through mark(), which reads it again
// atomically; a cell never goes from marked back to 0 during the sweep, so a
// nonzero hint is final. On a columns-major bundle every lane has a row of
// its own, and cells and marks are read lane by lane.
//
// 16-bit cells are widened where they are read, sixteen at a time for a
// window, and a cell equal to the nodata value then reads as the lowest
// integer, as in CellRows.
template <bool RowsMajor, class T>
__attribute__((target("avx2"))) inline std::uint64_t walk8(const Bundle<8> &b, const CellRows<T> itab,
                                                           unsigned char *const *tab, int nb_col) {
  alignas(32) int end[8], minor[8], cell[8];
  alignas(32) double pas[8], dminor[8];
  int kmax = 0;
  for (int l = 0; l < 8; ++l) {
    const bool lane = l < b.n;  // spare lanes are idle from the start
    end[l] = lane ? b.passes[l] : -1;
    pas[l] = lane ? b.pas[l] : 0;
    // A spare lane follows the last lane in use, so that every lane stays
    // inside the window; being idle it marks nothing.
    dminor[l] = b.dminor[lane ? l : b.n - 1];
    kmax = kmax > end[l] ? kmax : end[l];
  }
  const __m256d pas_lo = _mm256_load_pd(pas), pas_hi = _mm256_load_pd(pas + 4);
  const __m256d dmin_lo = _mm256_load_pd(dminor), dmin_hi = _mm256_load_pd(dminor + 4);
  const __m256d half = _mm256_set1_pd(0.49999999999999994);  // the index rule of cell_of
  const __m256d alti1 = _mm256_set1_pd(static_cast<double>(b.alti1));
  __m256d h_lo = _mm256_sub_pd(alti1, pas_lo), h_hi = _mm256_sub_pd(alti1, pas_hi);
  __m256d x_lo = _mm256_set1_pd(static_cast<double>(b.minor0)), x_hi = x_lo;
  __m256i c = _mm256_set1_epi32(b.minor0);
  __m256i endv = _mm256_load_si256(reinterpret_cast<const __m256i *>(end));
  const __m256i seven = _mm256_set1_epi32(7);
  const bool windows = RowsMajor && nb_col >= 16;
  const __m256i last_cell = _mm256_set1_epi32(nb_col - 1);
  const int step = b.step;  // kept here: the marks' stores may alias b
  // How far ahead the windows are fetched, and how far the window moves
  // along the row in that many passes.
  constexpr int kAhead = 16;
  const int drift = static_cast<int>(kAhead * 0.5 * (dminor[0] + dminor[7]));

  std::uint64_t handled = 0;
  int alive = b.n;
  int major = b.major0;
  for (int k = 0;; ++k, major += step) {
    h_lo = _mm256_add_pd(h_lo, pas_lo);
    h_hi = _mm256_add_pd(h_hi, pas_hi);
    // Lanes still walking: k <= end.
    const __m256i live = _mm256_cmpgt_epi32(endv, _mm256_set1_epi32(k - 1));
    const int live_bits = _mm256_movemask_ps(_mm256_castsi256_ps(live));
    __m256i e;
    int zero_bits;  // lanes whose cell reads as not marked yet
    // The lanes' minor sums are in lane order, one way or the other, so the
    // outermost lanes bound the window. A lane past its target may be beyond
    // the grid; it reads nothing, and clamped it keeps the window inside.
    const __m256i cw = _mm256_max_epi32(_mm256_min_epi32(c, last_cell), _mm256_setzero_si256());
    const int c_first = _mm256_cvtsi256_si32(cw), c_last = _mm256_extract_epi32(cw, 7);
    const int c_lo = c_first < c_last ? c_first : c_last, c_hi = c_first < c_last ? c_last : c_first;
    if (windows && c_hi - c_lo < 16) {
      const int w = c_lo < nb_col - 16 ? c_lo : nb_col - 16;
      // Every pass is on a new row, too far from the last one for the
      // processor to guess: the window of a later pass is fetched ahead.
      if (k + kAhead <= kmax) {
        int at = w + drift;
        at = at < 0 ? 0 : at > nb_col - 16 ? nb_col - 16 : at;
        const int ahead = major + kAhead * step;
        _mm_prefetch(reinterpret_cast<const char *>(itab.row(ahead) + at), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(itab.row(ahead) + at + 15), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(tab[ahead] + at), _MM_HINT_T0);
      }
      const T *const irow = itab.row(major) + w;
      const __m256i at = _mm256_sub_epi32(cw, _mm256_set1_epi32(w));
      __m256i first8, next8;
      if constexpr (std::is_same_v<T, int>) {
        first8 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(irow));
        next8 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(irow + 8));
      } else {
        const __m256i all = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(irow));
        const __m128i a = _mm256_castsi256_si128(all), z = _mm256_extracti128_si256(all, 1);
        first8 = std::is_signed_v<T> ? _mm256_cvtepi16_epi32(a) : _mm256_cvtepu16_epi32(a);
        next8 = std::is_signed_v<T> ? _mm256_cvtepi16_epi32(z) : _mm256_cvtepu16_epi32(z);
      }
      const __m256i lo = _mm256_permutevar8x32_epi32(first8, at);
      const __m256i hi = _mm256_permutevar8x32_epi32(next8, at);
      e = _mm256_blendv_epi8(lo, hi, _mm256_cmpgt_epi32(at, seven));
      if constexpr (!std::is_same_v<T, int>)
        e = _mm256_blendv_epi8(e, _mm256_set1_epi32(INT_MIN), _mm256_cmpeq_epi32(e, _mm256_set1_epi32(itab.nodata)));
#if defined(__SANITIZE_THREAD__)
      // The hint read lane by lane and atomically, for the race detector;
      // on the clamped cells, which are all inside the row.
      _mm256_store_si256(reinterpret_cast<__m256i *>(minor), cw);
      zero_bits = 0;
      for (int l = 0; l < 8; ++l)
        zero_bits |= (std::atomic_ref<unsigned char>(tab[major][minor[l]]).load(std::memory_order_relaxed) == 0) << l;
#else
      const __m128i marks = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tab[major] + w));
      const __m128i at16 = _mm_packs_epi32(_mm256_castsi256_si128(at), _mm256_extracti128_si256(at, 1));
      const __m128i picked = _mm_shuffle_epi8(marks, _mm_packus_epi16(at16, at16));
      zero_bits = _mm_movemask_epi8(_mm_cmpeq_epi8(picked, _mm_setzero_si128())) & 0xFF;
#endif
    } else {
      _mm256_store_si256(reinterpret_cast<__m256i *>(minor), c);
      zero_bits = 0;
      for (int l = 0; l < 8; ++l) {
        const bool on = (live_bits >> l) & 1;
        const int i = RowsMajor ? major : minor[l], j = RowsMajor ? minor[l] : major;
        cell[l] = on ? itab(i, j) : 0;
        zero_bits |= (on && std::atomic_ref<unsigned char>(tab[i][j]).load(std::memory_order_relaxed) == 0) << l;
      }
      e = _mm256_load_si256(reinterpret_cast<const __m256i *>(cell));
    }
    const __m256d above_lo = _mm256_cmp_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(e)), h_lo, _CMP_GT_OQ);
    const __m256d above_hi = _mm256_cmp_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(e, 1)), h_hi, _CMP_GT_OQ);
    const int above_bits = (_mm256_movemask_pd(above_lo) | (_mm256_movemask_pd(above_hi) << 4)) & live_bits;
    int mark_bits = live_bits & ~above_bits & zero_bits;
    if (mark_bits != 0) {
      _mm256_store_si256(reinterpret_cast<__m256i *>(minor), c);
      do {
        const int l = __builtin_ctz(static_cast<unsigned>(mark_bits));
        mark_bits &= mark_bits - 1;
        mark(RowsMajor ? tab[major][minor[l]] : tab[minor[l]][major]);
      } while (mark_bits != 0);
    }
    if (above_bits != 0) {
      // The walks that stop here: k + 1 cells each, and they walk no more.
      const int stopped = __builtin_popcount(static_cast<unsigned>(above_bits));
      handled += static_cast<std::uint64_t>(stopped) * (static_cast<std::uint64_t>(k) + 1);
      alive -= stopped;
      const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
      const __m256i stop = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(above_bits), bit), bit);
      endv = _mm256_or_si256(endv, stop);  // -1 where stopped
    }
    x_lo = _mm256_add_pd(x_lo, dmin_lo);
    x_hi = _mm256_add_pd(x_hi, dmin_hi);
    c = _mm256_set_m128i(_mm256_cvttpd_epi32(_mm256_add_pd(x_hi, half)), _mm256_cvttpd_epi32(_mm256_add_pd(x_lo, half)));
    if (k == kmax || alive == 0) break;
  }
  _mm256_store_si256(reinterpret_cast<__m256i *>(end), endv);
  for (int l = 0; l < b.n; ++l)
    if (end[l] >= 0) handled += static_cast<std::uint64_t>(end[l]) + 1;
  return handled;
}

}  // namespace

template <class T>
std::uint64_t walk_bundle_vector_rows(const Bundle<8> &b, const CellRows<T> &itab, unsigned char *const *tab, int nb_col) {
  return walk8<true>(b, itab, tab, nb_col);
}
template <class T>
std::uint64_t walk_bundle_vector_cols(const Bundle<8> &b, const CellRows<T> &itab, unsigned char *const *tab, int nb_col) {
  return walk8<false>(b, itab, tab, nb_col);
}

#else

template <class T>
std::uint64_t walk_bundle_vector_rows(const Bundle<8> &b, const CellRows<T> &itab, unsigned char *const *tab, int) {
  return walk_bundle<true>(b, itab, tab);
}
template <class T>
std::uint64_t walk_bundle_vector_cols(const Bundle<8> &b, const CellRows<T> &itab, unsigned char *const *tab, int) {
  return walk_bundle<false>(b, itab, tab);
}

#endif

std::uint64_t walk_bundle_vector_rows(const Bundle<8> &b, int *const *itab, unsigned char *const *tab, int nb_col) {
  return walk_bundle_vector_rows(b, CellRows<int>{itab}, tab, nb_col);
}
std::uint64_t walk_bundle_vector_cols(const Bundle<8> &b, int *const *itab, unsigned char *const *tab, int nb_col) {
  return walk_bundle_vector_cols(b, CellRows<int>{itab}, tab, nb_col);
}

template std::uint64_t walk_bundle_vector_rows(const Bundle<8> &, const CellRows<int> &, unsigned char *const *, int);
template std::uint64_t walk_bundle_vector_cols(const Bundle<8> &, const CellRows<int> &, unsigned char *const *, int);
template std::uint64_t walk_bundle_vector_rows(const Bundle<8> &, const CellRows<std::int16_t> &, unsigned char *const *, int);
template std::uint64_t walk_bundle_vector_cols(const Bundle<8> &, const CellRows<std::int16_t> &, unsigned char *const *, int);
template std::uint64_t walk_bundle_vector_rows(const Bundle<8> &, const CellRows<std::uint16_t> &, unsigned char *const *, int);
template std::uint64_t walk_bundle_vector_cols(const Bundle<8> &, const CellRows<std::uint16_t> &, unsigned char *const *, int);

}  // namespace engine
