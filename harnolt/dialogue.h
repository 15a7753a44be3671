// The dialogue: choosing the DEM and the result (opening), and the
// observation cell and background (parameters).
#ifndef HARNOLT_DIALOGUE_H
#define HARNOLT_DIALOGUE_H

#include "console.h"
#include "run_state.h"

// Banner, language, DEM, result files and grids. Ends the run on a missing
// DEM raster, impossible dimensions, a file that cannot be created or a grid
// that cannot be allocated.
void opening(RunState &rs, Console &con);

// The observation cell, inside the grid, and the background, 0 or 1.
void parameters(RunState &rs, Console &con);

// The banner drawn before the language menu.
std::string banner();

#endif
