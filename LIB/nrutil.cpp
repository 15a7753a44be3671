#include "nrutil.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define NR_HEAP_ROWS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NR_HEAP_ROWS 1
#endif
#endif

#ifdef NR_HEAP_ROWS
// Under AddressSanitizer each row is a heap block of its own, whose bounds
// it checks.
constexpr bool kSlabs = false;
#else
constexpr bool kSlabs = true;
#endif

// Rows are carved from slabs: fresh mappings of up to 2 MB, aligned to
// 2 MB, that hold as many whole rows as fit. A mapping is zero already, so
// nothing is written before a row is used, a row costs resident memory only
// once it is touched, and a slab goes straight back to the system when the
// last of its rows is given back: one mapping for hundreds of rows, where a
// mapping a row made a large grid's allocation and release thousands of
// system calls. Aligned slabs may have huge pages, which cut the page faults
// of a large grid and the misses of its lookups by far. A row's slab is
// found from the row's address; the count of its rows still held is kept in
// the page just below it, so that allocating touches no page of the rows.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kSpan = std::size_t{2} << 20;  // every slab starts at a multiple of it

struct SlabHead {
  std::atomic<std::size_t> rows;  // rows not yet given back
  std::size_t mapped;             // bytes, from the head's page on
};

SlabHead *head_of(std::uintptr_t base) { return reinterpret_cast<SlabHead *>(base - kPage); }

// A slab for `rows` rows of row_bytes each, or null. Every row starts within
// the first kSpan bytes: a slab holds one row only when the row is longer.
char *map_slab(std::size_t rows, std::size_t row_bytes) {
  std::size_t len = (rows * row_bytes + kPage - 1) / kPage * kPage;
  // A slab that holds as many rows as fit spans the whole 2 MB, the rest of
  // a row's worth included, so that it can have a huge page.
  if (len < kSpan && len + row_bytes > kSpan) len = kSpan;
  void *p = mmap(nullptr, kPage + len + kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t base = (at + kPage + kSpan - 1) & ~(kSpan - 1), end = at + kPage + len + kSpan;
  if (base - kPage > at) (void)munmap(p, base - kPage - at);
  if (end > base + len) (void)munmap(reinterpret_cast<void *>(base + len), end - (base + len));
  if (len >= kSpan) (void)madvise(reinterpret_cast<void *>(base), len, MADV_HUGEPAGE);
  SlabHead *head = new (head_of(base)) SlabHead;
  head->rows.store(rows, std::memory_order_relaxed);
  head->mapped = kPage + len;
  return reinterpret_cast<char *>(base);
}

void release_row(void *row) {
  if (row == nullptr) return;
  if (!kSlabs) {
    std::free(row);
    return;
  }
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(row) & ~(kSpan - 1);
  SlabHead *head = head_of(base);
  if (head->rows.fetch_sub(1, std::memory_order_acq_rel) == 1) (void)munmap(head, head->mapped);
}

// One implementation behind every named member: the members differ only in
// their element type.
template <class T>
T **matrice(int NbCol, int NbLig) {
  if (NbCol <= 0 || NbLig <= 0) return nullptr;
  T **buff = static_cast<T **>(std::calloc(static_cast<std::size_t>(NbLig), sizeof(T *)));
  if (buff == nullptr) return nullptr;
  const std::size_t row_bytes = static_cast<std::size_t>(NbCol) * sizeof(T);
  const std::size_t per_slab = std::max<std::size_t>(1, kSpan / row_bytes);
  // Rows i to i + n - 1 at a time: a slab's worth, or one heap block.
  for (int i = 0; i < NbLig;) {
    int n = 1;
    if (kSlabs) {
      n = static_cast<int>(std::min<std::size_t>(per_slab, static_cast<std::size_t>(NbLig - i)));
      if (char *slab = map_slab(static_cast<std::size_t>(n), row_bytes))
        for (int k = 0; k < n; ++k) buff[i + k] = reinterpret_cast<T *>(slab + static_cast<std::size_t>(k) * row_bytes);
    } else {
      buff[i] = static_cast<T *>(std::calloc(static_cast<std::size_t>(NbCol), sizeof(T)));
    }
    if (buff[i] == nullptr) {
      // Give back what was obtained: the caller only ever sees null.
      for (int k = 0; k < i; ++k) release_row(buff[k]);
      std::free(buff);
      return nullptr;
    }
    i += n;
  }
  return buff;
}

template <class T>
void frmatrice(T **Mat, int NbLig) {
  for (int i = 0; i < NbLig; ++i) release_row(Mat[i]);
  std::free(Mat);
}

template <class T>
T *vecteur(int NbCol) {
  if (NbCol <= 0) return nullptr;
  return static_cast<T *>(std::calloc(static_cast<std::size_t>(NbCol), sizeof(T)));
}

// Without a console of the caller's, a key is one byte of standard input.
void default_key_wait() {
  unsigned char c;
  (void)!read(STDIN_FILENO, &c, 1);
}

nr_key_wait_fn key_wait = default_key_wait;

}  // namespace

void frligne(void *row) { release_row(row); }

void nr_set_key_wait(nr_key_wait_fn fn) { key_wait = fn != nullptr ? fn : default_key_wait; }

float **fmatrice(int NbCol, int NbLig) { return matrice<float>(NbCol, NbLig); }
unsigned char **ucmatrice(int NbCol, int NbLig) { return matrice<unsigned char>(NbCol, NbLig); }
unsigned short **usmatrice(int NbCol, int NbLig) { return matrice<unsigned short>(NbCol, NbLig); }
short **smatrice(int NbCol, int NbLig) { return matrice<short>(NbCol, NbLig); }
int **imatrice(int NbCol, int NbLig) { return matrice<int>(NbCol, NbLig); }
double **dmatrice(int NbCol, int NbLig) { return matrice<double>(NbCol, NbLig); }
long double **ldmatrice(int NbCol, int NbLig) { return matrice<long double>(NbCol, NbLig); }

void frfmatrice(float **Mat, int NbLig) { frmatrice(Mat, NbLig); }
void frucmatrice(unsigned char **Mat, int NbLig) { frmatrice(Mat, NbLig); }
void frusmatrice(unsigned short **Mat, int NbLig) {
  std::printf("\n NbLig en frusmatrice %d ", NbLig);
  std::fflush(stdout);
  key_wait();
  frmatrice(Mat, NbLig);
}
void frsmatrice(short **Mat, int NbLig) { frmatrice(Mat, NbLig); }
void frimatrice(int **Mat, int NbLig) { frmatrice(Mat, NbLig); }
void frdmatrice(double **Mat, int NbLig) { frmatrice(Mat, NbLig); }
void frldmatrice(long double **Mat, int NbLig) { frmatrice(Mat, NbLig); }

unsigned char *ucvecteur(int NbCol) { return vecteur<unsigned char>(NbCol); }
unsigned short *usvecteur(int NbCol) { return vecteur<unsigned short>(NbCol); }
short *svecteur(int NbCol) { return vecteur<short>(NbCol); }
int *ivecteur(int NbCol) { return vecteur<int>(NbCol); }
double *dvecteur(int NbCol) { return vecteur<double>(NbCol); }
float *fvecteur(int NbCol) { return vecteur<float>(NbCol); }

void frucvecteur(unsigned char *Mat) { std::free(Mat); }
void frusvecteur(unsigned short *Mat) { std::free(Mat); }
void frsvecteur(short *Mat) { std::free(Mat); }
void frivecteur(int *Mat) { std::free(Mat); }
void frdvecteur(double *Mat) { std::free(Mat); }
void frfvecteur(float *Mat) { std::free(Mat); }
