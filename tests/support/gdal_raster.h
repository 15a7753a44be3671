// A one-band raster made or read through GDAL in process, for the tests that
// give the program real files and check what it wrote.
#ifndef HARNOLT_SUPPORT_GDAL_RASTER_H
#define HARNOLT_SUPPORT_GDAL_RASTER_H

#include <cpl_conv.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/gdal_once.h"

struct Raster {
  int rows = 0, cols = 0;
  std::vector<double> cells;  // row-major
  std::vector<double> gt;     // the geotransform, when there is one
  std::string wkt, driver;
  GDALDataType type = GDT_Unknown;
  bool has_nodata = false;
  double nodata = 0;
};

inline std::string epsg_wkt(int epsg) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  OSRImportFromEPSG(srs, epsg);
  char *wkt = nullptr;
  OSRExportToWkt(srs, &wkt);
  std::string s = wkt;
  CPLFree(wkt);
  OSRDestroySpatialReference(srs);
  return s;
}

// r as a GeoTIFF of r.type cells, with its geotransform, CRS and nodata.
inline void write_tif(const std::filesystem::path &p, const Raster &r) {
  gdal_once();
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), p.c_str(), r.cols, r.rows, 1, r.type, nullptr);
  ASSERT_NE(ds, nullptr);
  if (!r.gt.empty()) GDALSetGeoTransform(ds, const_cast<double *>(r.gt.data()));
  if (!r.wkt.empty()) GDALSetProjection(ds, r.wkt.c_str());
  GDALRasterBandH b = GDALGetRasterBand(ds, 1);
  if (r.has_nodata) GDALSetRasterNoDataValue(b, r.nodata);
  ASSERT_EQ(GDALRasterIO(b, GF_Write, 0, 0, r.cols, r.rows, const_cast<double *>(r.cells.data()), r.cols, r.rows,
                         GDT_Float64, 0, 0),
            CE_None);
  GDALClose(ds);
}

// Band 1 of p, its cells as doubles, with what describes them.
inline Raster read_raster(const std::filesystem::path &p) {
  gdal_once();
  Raster r;
  GDALDatasetH ds = GDALOpen(p.c_str(), GA_ReadOnly);
  if (ds == nullptr) {
    ADD_FAILURE() << "cannot open " << p;
    return r;
  }
  r.rows = GDALGetRasterYSize(ds);
  r.cols = GDALGetRasterXSize(ds);
  r.driver = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
  r.cells.resize(static_cast<std::size_t>(r.rows) * r.cols);
  GDALRasterBandH b = GDALGetRasterBand(ds, 1);
  r.type = GDALGetRasterDataType(b);
  EXPECT_EQ(GDALRasterIO(b, GF_Read, 0, 0, r.cols, r.rows, r.cells.data(), r.cols, r.rows, GDT_Float64, 0, 0),
            CE_None);
  double gt[6];
  if (GDALGetGeoTransform(ds, gt) == CE_None) r.gt.assign(gt, gt + 6);
  r.wkt = GDALGetProjectionRef(ds);
  int has = 0;
  r.nodata = GDALGetRasterNoDataValue(b, &has);
  r.has_nodata = has != 0;
  GDALClose(ds);
  return r;
}

#endif
