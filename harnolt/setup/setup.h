// What a run does with its answers: the DEM's files opened or started, the
// result files created, the grids allocated, the DEM loaded and the result
// written. Every step returns its status; none talks to the user, so that
// any front-end can drive them in its own order.
#ifndef HARNOLT_SETUP_SETUP_H
#define HARNOLT_SETUP_SETUP_H

#include <string>

#include "setup/run_state.h"
#include "setup/status.h"

// The names of the DEM raster and descriptor, from the folder path, the base
// name and the format answer.
void name_dem_files(RunState &rs, const std::string &folder, const std::string &nomfic1);
// Opens the DEM raster for reading: a regular file, or a pipe (the open waits
// for its writer); a device, a socket or a folder is refused.
Status open_dem_raster(RunState &rs);
// Reads the DEM descriptor when there is one (found: descr_OK set, the six
// fields in the run state); found is false when it cannot be opened. A
// descriptor that is no regular file is refused without waiting on it, and
// only its first kDescriptorBytes are read.
Status read_dem_descriptor(RunState &rs, bool &found);
// Starts a new DEM descriptor, under a temporary name until it is complete.
Status start_dem_descriptor(RunState &rs);
// Its first three lines: rows, columns and the width of the cells read.
Status write_dem_descriptor_head(RunState &rs);
// Rows and columns of at least 1.
Status check_dimensions(const RunState &rs);
// A DEM raster that is a regular file holds at least the grid's bytes, so
// that a descriptor alone cannot make the run allocate grids for cells that
// are not there. (A pipe's length shows only as it is read.)
Status check_raster_length(const RunState &rs);
// Names and creates the result raster and descriptor beside the DEM, and
// writes the descriptor's six header lines.
Status create_result_files(RunState &rs, const std::string &folder, const std::string &nomfic);
// The visibility and elevation grids, and the staging grid of a 16-bit DEM.
Status allocate_grids(RunState &rs);

// Reads the DEM raster into the elevation grid and closes it; completes and
// puts in place a new DEM descriptor. The staging grid of a 16-bit DEM is
// released as it is used and left null.
Status load_dem(RunState &rs);
// Rows [0, top) and [bottom, nb_lig) of the visibility grid are final: the
// ones not written yet get the background and go to the result raster now,
// a batch at a time, while the sweep goes on. Calls must not overlap. A
// failure is not reported here: write_result then writes every row.
void write_final_rows(RunState &rs, int top, int bottom);
// Applies the background, finishes the result descriptor with the trailer
// and writes the result raster; both are put under their final names only
// when complete.
Status write_result(RunState &rs, const std::string &trailer);

#endif
