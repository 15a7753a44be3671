// The line of sight's block maxima made once for a terrain and shared by the
// windows of it that a many-observer run works on. Engine-internal: used by
// harnolt::cumulative, made in viewshed.cpp beside the other preparations.
#ifndef HARNOLT_ENGINE_SHARED_BLOCKS_H
#define HARNOLT_ENGINE_SHARED_BLOCKS_H

#include <cstdint>

#include "engine/viewshed.h"
#include "engine/workers.h"

namespace harnolt {

// Whether whole's windows can take its block maxima: its cells lie in one
// block (a window of them then does too) and its grid is not geographic.
bool shares_blocks(const Terrain &whole) noexcept;

// Makes whole's line of sight preparation on team unless a call has made it
// already. May throw std::bad_alloc.
void prepare_line_of_sight(const Terrain &whole, const engine::Team &team);

// part, the window of whole from (row, col) on, takes whole's block maxima
// (made first if they are not yet) for its line of sight. Only when
// shares_blocks(whole); before part runs any viewshed. May throw
// std::bad_alloc.
void share_blocks(const Terrain &part, const Terrain &whole, std::int64_t row, std::int64_t col);

}  // namespace harnolt

#endif
