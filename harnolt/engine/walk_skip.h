// The sweep that skips: the same marks as the walk sweep with far less work.
// A walk that surely changes nothing (every cell it crosses already marked,
// or a stop at or before the first that may not be) is left out, and in a
// walk that is walked, a stretch that can change nothing is jumped over: one
// where no cell is above the sight line (so the walk surely goes on) and
// every cell is already marked (so its marks are no-ops). The state at the
// stretch's end comes from the running sums in closed form.
#ifndef HARNOLT_ENGINE_WALK_SKIP_H
#define HARNOLT_ENGINE_WALK_SKIP_H

#include <cstdint>
#include <optional>

#include "engine/walk_sweep.h"

namespace engine {

// Walks toward every target of s on tab as walk_sweep leaves it before its
// walks (cleared, the observation block marked), farthest ring first, and
// returns the cells handled by the walks it walked, skipped stretches
// included: the same grid as the walks one cell at a time, and a count of at
// most theirs (walks left out are not counted). on_row is called
// for every row in increasing order as the share of targets that row stands
// for is reached. Nothing, with tab and on_row untouched, when there is no
// memory for the pyramids. on_final is called as the outer rings are done:
// a walk toward a target r rings out crosses only cells at most r rings out.
std::optional<std::uint64_t> walk_sweep_skipping(const WalkSweep &s, const RowProgress &on_row,
                                                 const FinalRows &on_final = {});

// Walks toward a sample of the targets of s, spread over the grid, one cell
// at a time (their marks are among the sweep's), and tells whether they are
// long enough on average for skipping to pay: from a summit most are, from a
// valley floor most stop within a few cells, where walking them costs less
// than looking at blocks.
bool walks_are_long(const WalkSweep &s);

}  // namespace engine

#endif
