#!/usr/bin/env bash
# The two methods side by side on the sample terrain, seen from its summit:
# the walk's result and the line of sight's (eye 2 m above the ground), drawn
# over the relief into docs/method_walk.png and docs/method_los.png.
#   tools/methods.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tools/methods.sh BUILD_DIR}
folder=images/sample
dem=$folder/valley_m2.raw
[[ -f $dem ]] || "$build/tools/make_sample" "$folder" valley
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for method in walk los; do
  extra=()
  [[ $method == los ]] && extra=(--observer-height 2)
  "$build/harnolt" view --cell 226,96 --method $method "${extra[@]}" --visible-value 1 --invisible-value 0 \
    --of raw "$dem" "$out/${method}_harnolt.raw"
  "$build/tools/render_png" --scale 2 "$dem" "$out/${method}_harnolt.raw" "docs/method_$method.png"
done
