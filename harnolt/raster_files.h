// The four files of a run: the DEM raster and descriptor, the result raster
// and descriptor. Cells are little-endian; descriptors hold six integers.
#ifndef HARNOLT_RASTER_FILES_H
#define HARNOLT_RASTER_FILES_H

#include <cstdio>
#include <initializer_list>
#include <string>

#include "console.h"
#include "run_state.h"

// Reads up to six integers the way "%d%d%d%d%d%d" does: where the text stops
// holding an integer, reading stops and the later fields keep their values.
// Returns how many were read.
int read_descriptor_fields(std::FILE *f, std::initializer_list<int *> fields);

// The six fields of the DEM descriptor open in f1d into the run state.
void read_dem_descriptor(RunState &rs);

// A file being written under a temporary name in the folder of final_path.
// Returns null (errno set) when it cannot be created.
std::FILE *create_beside(const std::string &final_path, std::string &tmp_path, const char *mode);
// Flushes the file to disk and closes it; false when any of it failed.
bool finish_file(std::FILE *&f);
// Puts the finished temporary file under its final name.
bool commit_file(std::string &tmp_path, const std::string &final_path);
// Removes a temporary file that will not be finished.
void discard_file(std::string &tmp_path);
// On an interrupt or a hang-up, the temporary files go before the program.
void remove_temporaries_on_interrupt();

// Opening's file steps. Each ends the run with a message naming the file on
// a failure.
void start_dem_descriptor(RunState &rs, Console &con);
void write_descriptor_lines(RunState &rs, Console &con, std::FILE *f, const std::string &name,
                            std::initializer_list<int> values);
void create_result_files(RunState &rs, Console &con);
void write_result_header(RunState &rs, Console &con);

// Loads the elevation grid; completes a new DEM descriptor.
void lecture(RunState &rs, Console &con);
// Applies the background, finishes the result descriptor and writes the
// result raster; both are put under their final names only when complete.
void save(RunState &rs, Console &con);

#endif
