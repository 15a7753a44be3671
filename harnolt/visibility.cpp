#include "visibility.h"

#include <cmath>
#include <string>

#include "texts.h"

namespace {

// x + 0.5 truncated toward zero, with the sum taken exactly: rounding it to a
// double first would send 0.49999999999999994 to 1. Walk coordinates are
// never below -0.5, so truncation is the floor here.
inline int cell_of(double x) {
  int n = static_cast<int>(x);
  return x - n >= 0.5 ? n + 1 : n;
}

}  // namespace

LastCell trace_droite(int ideb, int jdeb, int ifin, int jfin, double pas, int *const *itab, unsigned char *const *tab) {
  const double a = jfin - jdeb;
  const double b = ifin - ideb;
  int icrrnt = ideb, jcrrnt = jdeb;
  double icrrnt_d = icrrnt, jcrrnt_d = jcrrnt;
  LastCell last{icrrnt, jcrrnt};
  const double rmax = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
  if (rmax == 0) return last;
  const double dinext = b / rmax, djnext = a / rmax;
  const int alti1 = itab[ideb][jdeb];
  double dalti1 = alti1 - pas;
  while (last.i != ifin || last.j != jfin) {
    last = {icrrnt, jcrrnt};
    dalti1 = dalti1 + pas;
    if (itab[icrrnt][jcrrnt] > dalti1) return last;
    if (tab[icrrnt][jcrrnt] == 0) tab[icrrnt][jcrrnt] = 1;
    icrrnt_d = icrrnt_d + dinext;
    jcrrnt_d = jcrrnt_d + djnext;
    icrrnt = cell_of(icrrnt_d);
    jcrrnt = cell_of(jcrrnt_d);
  }
  return last;
}

void treatment(RunState &rs, Console &con) {
  say(con, rs.idiom, txt::sweep_heading);
  for (int i = 0; i < rs.nb_lig; ++i)
    for (int j = 0; j < rs.nb_col; ++j) rs.tab[i][j] = 0;
  const int alti1 = rs.itab[rs.i_start][rs.j_start];
  for (int i = rs.i_start - 1; i <= rs.i_start + 1; ++i)
    for (int j = rs.j_start - 1; j <= rs.j_start + 1; ++j)
      if (i > 0 && i < rs.nb_lig && j > 0 && j < rs.nb_col) rs.tab[i][j] = 1;
  for (int i = 0; i < rs.nb_lig; ++i) {
    if (i > 0 && i % 100 == 0) say(con, rs.idiom, txt::progress, {std::to_string(i)});
    for (int j = 0; j < rs.nb_col; ++j) {
      if (i == rs.i_start) continue;
      if (j == rs.j_start) continue;
      const long long idif = i - rs.i_start, jdif = j - rs.j_start;
      const double dist = std::sqrt(static_cast<double>(idif * idif + jdif * jdif));
      const long long dif_alt = static_cast<long long>(rs.itab[i][j]) - alti1;
      const double pas = static_cast<double>(dif_alt) / dist;
      trace_droite(rs.i_start, rs.j_start, i, j, pas, rs.itab, rs.tab);
    }
  }
}
