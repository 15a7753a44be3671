#!/usr/bin/env bash
# The line of sight on a DEM in degrees (docs/geodesic.md): a fractal relief
# of 1200 x 1200 cells of 3" in EPSG:4326 at Zion's place (36.7 to 37.7 N,
# 113.5 to 112.5 W, the geometry of an SRTM tile), reprojected to UTM zone
# 12N with gdalwarp. From the centre and from the highest cell, eye 2 m,
# target 0, curvature 0.85714: harnolt on degrees, harnolt on the UTM
# reprojection (its result warped back to the degree grid by nearest
# neighbour) and GRASS r.viewshed in a latitude-longitude location (-c -r,
# refraction 0.14286, the same curvature), their visible shares, agreement
# and Jaccard of visible cells two by two (and, for contrast, the degree grid
# taken as a plane of the cells' size at the observer); then --max-distance 5000 on
# degrees against the cells whose geodesic distance (PROJ) exceeds 5 km.
# Times are each program's own run in this one session, on a shared machine.
#
#   bench/geodesic_table.sh [BUILD]
set -euo pipefail
build=${1:-build}
bench=$(realpath "$build/bench/harnolt_geodesic_bench")
threads=${THREADS:-$(nproc)}
for tool in gdal_translate gdalwarp; do
  command -v $tool >/dev/null || { echo "geodesic_table.sh: $tool is missing (apt-get install gdal-bin)" >&2; exit 1; }
done
have_grass=0
command -v grass >/dev/null && have_grass=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

n=1200
highest=$("$bench" dem $n dem.raw | sed -n 's/^highest cell: row \([0-9]*\) column \([0-9]*\)$/\1 \2/p')
printf 'ENVI\nsamples = %d\nlines = %d\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = 4\ninterleave = bsq\nbyte order = 0\n' \
  $n $n >dem.hdr
gdal_translate -q -of GTiff -a_srs EPSG:4326 -a_ullr -113.5 37.7 -112.5 36.7 dem.raw deg.tif
gdalwarp -q -t_srs EPSG:32612 -r bilinear -dstnodata -9999 deg.tif utm.tif
utm_px=$(gdalinfo utm.tif | sed -n 's/^Pixel Size = (\([0-9.]*\),.*/\1/p')
read -r hr hc <<<"$highest"
# Cell centres as longitude and latitude.
summit=$(awk -v r="$hr" -v c="$hc" 'BEGIN{printf "%.9f %.9f", -113.5 + (c + 0.5) / 1200, 37.7 - (r + 0.5) / 1200}')

echo "$(nproc) hardware threads, harnolt on $threads; DEM $n x $n cells of 3\" (about 74 x 93 m) at 37.2 N 113.0 W;"
echo "UTM 12N reprojection: $(gdalinfo utm.tif | sed -n 's/^Size is \(.*\)/\1/p') cells of ${utm_px} m"
echo
printf '%-8s %-34s %s\n' observer comparison result
for obs in centre summit; do
  if [ $obs = centre ]; then lonlat="-113.0 37.2"; else lonlat=$summit; fi
  read -r lon lat <<<"$lonlat"
  t_deg=$("$bench" view deg.tif vs_deg.tif "$lon" "$lat" --threads "$threads" | sed 's/.*  \([0-9.]*\) s$/\1/')
  t_utm=$("$bench" view utm.tif vs_utm.tif "$lon" "$lat" --threads "$threads" | sed 's/.*  \([0-9.]*\) s$/\1/')
  gdalwarp -q -overwrite -r near -t_srs EPSG:4326 -te -113.5 36.7 -112.5 37.7 -ts $n $n vs_utm.tif vs_back.tif
  printf '%-8s %-34s %s s / %s s\n' $obs "harnolt time, degrees / UTM" "$t_deg" "$t_utm"
  printf '%-8s %-34s %s\n' $obs "degrees vs UTM" "$("$bench" compare vs_deg.tif vs_back.tif)"
  "$bench" view deg.tif vs_flat.tif "$lon" "$lat" --threads "$threads" --flat >/dev/null
  printf '%-8s %-34s %s\n' $obs "degrees vs flat cells" "$("$bench" compare vs_deg.tif vs_flat.tif)"
  if [ $have_grass = 1 ]; then
    cat >grass.sh <<EOF
set -e
r.in.gdal --quiet input=$work/deg.tif output=dem
g.region raster=dem
s=\$(date +%s.%N)
r.viewshed --quiet -c -r -b input=dem output=vs coordinates=$lon,$lat observer_elevation=2 target_elevation=0 refraction_coeff=0.14286 memory=2000
e=\$(date +%s.%N)
echo "\$s \$e" >$work/grass_time.txt
r.out.gdal --quiet --overwrite -c input=vs output=$work/vs_grass.tif format=GTiff type=Byte nodata=255
EOF
    grass --tmp-location EPSG:4326 --exec bash grass.sh >grass.log 2>&1 || { cat grass.log >&2; exit 1; }
    t_grass=$(awk '{printf "%.2f", $2 - $1}' grass_time.txt)
    ratio=$(awk -v g="$t_grass" -v h="$t_deg" 'BEGIN{printf "%.0f", g / h}')
    printf '%-8s %-34s %s s, %s x harnolt on degrees\n' $obs "r.viewshed time" "$t_grass" "$ratio"
    printf '%-8s %-34s %s\n' $obs "degrees vs r.viewshed" "$("$bench" compare vs_deg.tif vs_grass.tif)"
    printf '%-8s %-34s %s\n' $obs "UTM vs r.viewshed" "$("$bench" compare vs_back.tif vs_grass.tif)"
  fi
  "$bench" view deg.tif vs_5k.tif "$lon" "$lat" --threads "$threads" --max-distance 5000 >/dev/null
  printf '%-8s %-34s %s\n' $obs "max distance 5000 on degrees" "$("$bench" range vs_5k.tif "$lon" "$lat" 5000)"
done
