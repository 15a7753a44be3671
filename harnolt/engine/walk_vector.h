// The bundle walk of eight lanes in vector form (AVX2), chosen at run time
// where the processor has it; a sweep chooses between it and the portable walk
// of sight_line.h. Both make the same steps with the same IEEE operations in
// the same order, so they give the same marks and the same handled cells.
#ifndef HARNOLT_ENGINE_WALK_VECTOR_H
#define HARNOLT_ENGINE_WALK_VECTOR_H

#include <cstdint>

#include "engine/sight_line.h"

namespace engine {

// True when the processor runs the vector walk; a sweep asked for it where
// it does not keeps the portable one.
bool vector_walk_available();

// The eight-lane walk_bundle in vector form, on a grid whose rows hold nb_col
// cells; call only when vector_walk_available(). The lanes of a bundle are
// consecutive targets of one row of the sweep, in increasing column order.
std::uint64_t walk_bundle_vector_rows(const Bundle<8> &b, int *const *itab, unsigned char *const *tab, int nb_col);
std::uint64_t walk_bundle_vector_cols(const Bundle<8> &b, int *const *itab, unsigned char *const *tab, int nb_col);
// The same on 32-bit or 16-bit cells, widened as they are read.
template <class T>
std::uint64_t walk_bundle_vector_rows(const Bundle<8> &b, const CellRows<T> &itab, unsigned char *const *tab, int nb_col);
template <class T>
std::uint64_t walk_bundle_vector_cols(const Bundle<8> &b, const CellRows<T> &itab, unsigned char *const *tab, int nb_col);

}  // namespace engine

#endif
