#include "nrutil.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Rows of a page or more are obtained as fresh mappings of their own: they
// are zero already, so nothing is written before a row is used, a row costs
// resident memory only once it is touched, and a released row goes straight
// back to the system. Where the rows fill their pages they lie side by side,
// and the span they cover is offered huge pages, which cut the page faults of
// a large grid by far.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kChunkHeader = 2 * sizeof(std::size_t);  // the allocator's own, before each block

std::size_t mapped_size(std::size_t bytes) { return (bytes + kChunkHeader + kPage - 1) / kPage * kPage; }

template <class T>
void advise_huge_pages(T **rows, int NbLig, std::size_t row_bytes) {
  // Under 1/32 of each mapping left unused: huge pages make the whole of it
  // resident, rounding included.
  const std::size_t mapped = mapped_size(row_bytes);
  if (mapped - row_bytes > mapped / 32) return;
  std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(rows[0]), hi = lo;
  for (int i = 1; i < NbLig; ++i) {
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(rows[i]);
    lo = a < lo ? a : lo;
    hi = a > hi ? a : hi;
  }
  lo = lo / kPage * kPage;
  hi = (hi + row_bytes + kPage - 1) / kPage * kPage;
  // Only while the rows are fresh mappings side by side is the span theirs.
  if (hi - lo != static_cast<std::size_t>(NbLig) * mapped) return;
  (void)madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
}

// One implementation behind every named member: the members differ only in
// their element type.
template <class T>
T **matrice(int NbCol, int NbLig) {
  if (NbCol <= 0 || NbLig <= 0) return nullptr;
  T **buff = static_cast<T **>(std::calloc(static_cast<std::size_t>(NbLig), sizeof(T *)));
  if (buff == nullptr) return nullptr;
  const std::size_t row_bytes = static_cast<std::size_t>(NbCol) * sizeof(T);
  const bool own_mappings = row_bytes >= kPage;
  // The threshold is set for these rows alone and then put back to the
  // allocator's default, so other blocks keep coming from the heap.
  if (own_mappings) mallopt(M_MMAP_THRESHOLD, static_cast<int>(row_bytes < (32u << 20) ? row_bytes : (32u << 20)));
  for (int i = 0; i < NbLig; ++i) {
    buff[i] = static_cast<T *>(std::calloc(static_cast<std::size_t>(NbCol), sizeof(T)));
    if (buff[i] == nullptr) {
      // Give back what was obtained: the caller only ever sees null.
      for (int k = 0; k < i; ++k) std::free(buff[k]);
      std::free(buff);
      if (own_mappings) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
      return nullptr;
    }
  }
  if (own_mappings) {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    advise_huge_pages(buff, NbLig, row_bytes);
  }
  return buff;
}

template <class T>
void frmatrice(T **Mat, int NbLig) {
  for (int i = 0; i < NbLig; ++i) std::free(Mat[i]);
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
