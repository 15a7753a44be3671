# Sourced by the end-to-end benchmarks: makes dem.tif in the current folder,
# a make_sample fractal of $size x $size cells of 25 m, georeferenced in UTM
# zone 33N, and sets highest ("row col" of its highest cell), x0, y0, px and
# cells. Needs $make_sample and $size.
highest=$("$make_sample" --rows "$size" --cols "$size" . dem | sed -n 's/^highest cell: row \([0-9]*\) column \([0-9]*\).*/\1 \2/p')
printf 'ENVI\nsamples = %d\nlines = %d\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 12\ninterleave = bsq\nbyte order = 0\n' \
  "$size" "$size" >dem_m2.hdr
x0=500000 y0=4200000 px=25
gdal_translate -q -of GTiff -co TILED=YES -a_srs EPSG:32633 \
  -a_ullr $x0 $y0 $((x0 + size * px)) $((y0 - size * px)) dem_m2.raw dem.tif
rm -f dem_m2.hdr dem_m2.raw dem_m2.txt
cells=$((size * size))
