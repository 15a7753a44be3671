// The dialogue's five phases over the run state: choosing the DEM and the
// result (opening), loading (lecture), the observation cell and background
// (parameters), the sweep with its progress lines (treatment) and the result
// (save). The phases ask and print; the file work is the setup layer's.
#ifndef HARNOLT_DIALOGUE_DIALOGUE_H
#define HARNOLT_DIALOGUE_DIALOGUE_H

#include <string>

#include "dialogue/console.h"
#include "setup/run_state.h"
#include "setup/status.h"

// Banner, language, DEM, result files and grids. Ends the run on a missing
// DEM raster, impossible dimensions, a file that cannot be created or a grid
// that cannot be allocated.
void opening(RunState &rs, Console &con);
// Loads the elevation grid; completes a new DEM descriptor.
void lecture(RunState &rs, Console &con);
// The observation cell, inside the grid, and the background, 0 or 1.
void parameters(RunState &rs, Console &con);
// Computes the visibility grid, printing the heading and the progress lines,
// on every hardware thread.
void treatment(RunState &rs, Console &con);
// The same on the given number of threads (0 counts as 1). Returns the number
// of cells the walks handled.
std::uint64_t treatment(RunState &rs, Console &con, unsigned threads);
// Writes the result raster and descriptor.
void save(RunState &rs, Console &con);

// The banner drawn before the language menu.
std::string banner();

// A failed step: its message in the run's language, then the run ends with
// status 1, every temporary file removed.
[[noreturn]] void abandon_run(RunState &rs, Console &con, const Status &why);

#endif
