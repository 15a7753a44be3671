// The run state: everything one phase hands to the next.
#ifndef HARNOLT_SETUP_RUN_STATE_H
#define HARNOLT_SETUP_RUN_STATE_H

#include <cstdint>
#include <cstdio>
#include <string>

static_assert(sizeof(int) == 4, "cells and counts are 32-bit integers");

struct RunState {
  std::FILE *f1 = nullptr;   // DEM raster, binary reading
  std::FILE *f1d = nullptr;  // DEM descriptor: read and closed, or being written
  std::FILE *f2 = nullptr;   // result raster, being written
  std::FILE *f2d = nullptr;  // result descriptor, being written
  unsigned char **tab = nullptr;     // visibility grid: 1 visible, 0 not, 255 background
  int **itab = nullptr;              // elevation grid
  unsigned short **itab2 = nullptr;  // raw cells of a 16-bit DEM; null otherwise
  std::int32_t itype = 0;            // 0: 16-bit DEM, anything else: 32-bit DEM
  std::int32_t mind = 0;
  std::int32_t maxd = 0;
  std::int32_t idiom = 0;  // 1 French, 2 Spanish, 3 English
  std::int32_t nb_lig = 0;
  std::int32_t nb_col = 0;
  std::int32_t val = 0;  // bytes per cell of the descriptor in hand
  std::int32_t min_al = 0;
  std::int32_t max_al = 0;
  std::int32_t pix_size = 0;
  std::int32_t i_start = 0;  // observation cell
  std::int32_t j_start = 0;
  std::int32_t BG = 0;  // 0: background 0, 1: background 255
  bool descr_OK = false;
  // Rows of the result raster written while the sweep went on: the first
  // rows_out_top and the last rows_out_tail. When one of those writes
  // failed, the save writes every row.
  std::int32_t rows_out_top = 0;
  std::int32_t rows_out_tail = 0;
  std::int32_t rows_out_synced = 0;  // of those, rows already on the disk
  bool rows_out_failed = false;

  // Files being written live under a temporary name beside their final one
  // until they are complete, so a failed run never leaves a partial file
  // under a name a later run would trust. An empty temporary name: none.
  std::string nomim1;                 // DEM raster, named in messages
  std::string nomdescr1, tmp_descr1;  // new DEM descriptor
  std::string nomim2, tmp_im2;        // result raster
  std::string nomdescr2, tmp_descr2;  // result descriptor
};

// Closes every open file and removes the temporary files: what a run that
// ends without its result leaves is what was there before it.
void close_run(RunState &rs);

#endif
