/*
 * Wraps the inline sight-line walk in an ordinary linkable function.
 */
#include "visibility.h"

LastCell trace_droite(int ideb, int jdeb, int ifin, int jfin, double pas, int *const *itab, unsigned char *const *tab) {
  return sight_line::walk(ideb, jdeb, ifin, jfin, pas, itab, tab);
}
