// What a step of a run reports: done, or which fault with the values its
// message names. The front-end words the message and decides what follows.
#ifndef HARNOLT_SETUP_STATUS_H
#define HARNOLT_SETUP_STATUS_H

#include <string>
#include <utility>
#include <vector>

enum class Fault {
  None,
  MissingRaster,  // path: the DEM raster cannot be opened
  BadSize,        // rows or columns below 1
  NoMemory,       // rows, columns
  ShortRaster,    // path, bytes expected, bytes found
  CannotRead,     // path
  NotRegular,     // path: a DEM descriptor that is no regular file
  NotFileOrPipe,  // path: a DEM raster that is neither a regular file nor a pipe
  CannotCreate,   // path
  CannotWrite,    // path
};

struct Status {
  Fault fault = Fault::None;
  std::vector<std::string> args;

  Status() = default;
  Status(Fault f, std::vector<std::string> a = {}) : fault(f), args(std::move(a)) {}
  bool ok() const { return fault == Fault::None; }
};

#endif
