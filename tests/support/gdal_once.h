// GDAL's drivers registered once for the tests that make or read rasters in
// process, with no side files of GDAL's own.
#ifndef HARNOLT_SUPPORT_GDAL_ONCE_H
#define HARNOLT_SUPPORT_GDAL_ONCE_H

#include <cpl_conv.h>
#include <gdal.h>

inline void gdal_once() {
  static const bool done = [] {
    GDALAllRegister();
    CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
    return true;
  }();
  (void)done;
}

#endif
