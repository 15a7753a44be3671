// The observers of a cumulative run: points of a vector file in the DEM's
// coordinate reference system, a grid of them every N cells, or one in every
// N x N block; each placed on its cell or found outside the DEM.
#ifndef HARNOLT_CLI_OBSERVERS_H
#define HARNOLT_CLI_OBSERVERS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

class InputDem;

struct ObserverPoint {
  std::string id;  // the feature's id field, or its feature id; the grid's number from 1
  double x = 0, y = 0;  // in the DEM's coordinate reference system (a grid's: the cell centre)
  std::int64_t row = 0, col = 0;
  bool inside = true;  // its cell lies in the DEM
  std::optional<double> height, radius;  // the file's own fields, when given and not null
};

// Points from any vector file OGR opens (a CSV with X/Y or lon/lat columns
// too), every layer, transformed into the DEM's coordinate reference system
// when theirs differs. height_field and radius_field ("" for none) must be
// numeric fields of every layer. A feature without a point geometry (or an
// empty one) is refused, as is a DEM without a north-up geotransform. False
// with the reason.
bool read_observer_file(const std::string &path, const std::string &height_field, const std::string &radius_field,
                        const InputDem &dem, std::vector<ObserverPoint> &points, std::string &error);

// gdal_viewshed's cumulative grid: columns 0, n, 2n, ... and rows 0, n, 2n,
// ..., column by column.
std::vector<ObserverPoint> spaced_observers(const InputDem &dem, int n);

// The middle cell of every n x n block from the top left corner (of a
// partial block at the right and bottom edges, its middle), row by row: n = 1
// is every cell.
std::vector<ObserverPoint> block_observers(const InputDem &dem, int n);

}  // namespace cli

#endif
