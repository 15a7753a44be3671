// The sweep and its walk transcribed step by step, one thread, both
// coordinates through the index rule by floor: the yardstick the benchmark
// measures the real sweep against, and an independent check for the tests.
#ifndef HARNOLT_SUPPORT_BASELINE_SWEEP_H
#define HARNOLT_SUPPORT_BASELINE_SWEEP_H

#include <cmath>
#include <cstdint>

namespace baseline {

// The exact x + 0.5 truncated: n + 1 when x - floor(x) is at least one half.
inline int index_of(double x) {
  const double n = std::floor(x);
  return static_cast<int>(n) + (x - n >= 0.5 ? 1 : 0);
}

// Returns the number of cells handled.
inline std::uint64_t trace_droite(int ideb, int jdeb, int ifin, int jfin, double pas, int *const *itab,
                                  unsigned char *const *tab) {
  const double a = jfin - jdeb;
  const double b = ifin - ideb;
  int icrrnt = ideb, jcrrnt = jdeb;
  double icrrnt_d = icrrnt, jcrrnt_d = jcrrnt;
  int ilast2 = icrrnt, jlast2 = jcrrnt;
  const double rmax = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
  if (rmax == 0) return 0;
  const double dinext = b / rmax, djnext = a / rmax;
  const int alti1 = itab[ideb][jdeb];
  double dalti1 = alti1 - pas;
  std::uint64_t handled = 0;
  while (ilast2 != ifin || jlast2 != jfin) {
    ilast2 = icrrnt;
    jlast2 = jcrrnt;
    ++handled;
    dalti1 = dalti1 + pas;
    if (itab[icrrnt][jcrrnt] > dalti1) return handled;
    if (tab[icrrnt][jcrrnt] == 0) tab[icrrnt][jcrrnt] = 1;
    icrrnt_d = icrrnt_d + dinext;
    jcrrnt_d = jcrrnt_d + djnext;
    icrrnt = index_of(icrrnt_d);
    jcrrnt = index_of(jcrrnt_d);
  }
  return handled;
}

// The sweep without its console output; returns the number of cells handled.
inline std::uint64_t treatment(int nb_lig, int nb_col, int i_start, int j_start, int *const *itab,
                               unsigned char *const *tab) {
  for (int i = 0; i < nb_lig; ++i)
    for (int j = 0; j < nb_col; ++j) tab[i][j] = 0;
  const int alti1 = itab[i_start][j_start];
  for (int i = i_start - 1; i <= i_start + 1; ++i)
    for (int j = j_start - 1; j <= j_start + 1; ++j)
      if (i > 0 && i < nb_lig && j > 0 && j < nb_col) tab[i][j] = 1;
  std::uint64_t handled = 0;
  for (int i = 0; i < nb_lig; ++i) {
    for (int j = 0; j < nb_col; ++j) {
      if (i == i_start) continue;
      if (j == j_start) continue;
      const std::int64_t idif = i - i_start, jdif = j - j_start;
      const double dist = std::sqrt(static_cast<double>(idif * idif + jdif * jdif));
      const std::int64_t dif_alt = static_cast<std::int64_t>(itab[i][j]) - alti1;
      const double pas = static_cast<double>(dif_alt) / dist;
      handled += trace_droite(i_start, j_start, i, j, pas, itab, tab);
    }
  }
  return handled;
}

}  // namespace baseline

#endif
