// Many observers on one terrain: their viewsheds counted per cell.
#include "engine/viewshed.h"

namespace harnolt {

Status cumulative(const Terrain &, const Observer *, std::size_t, const double *, const Options &, const CountView &,
                  const CountView &, ObserverRun *) noexcept {
  return Status::bad_options;  // not built yet
}

}  // namespace harnolt
