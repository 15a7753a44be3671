#!/usr/bin/env bash
# The demo behind `make demo`: makes the bundled sample terrain if it is
# missing, runs the whole harnolt dialogue on it from tools/demo_answers.txt
# and draws the result as a PNG beside it.
#   tools/demo.sh BUILD_DIR          run the demo in the repository root
#   tools/demo.sh BUILD_DIR --docs   also refresh docs/demo.png and docs/demo_transcript.txt
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tools/demo.sh BUILD_DIR [--docs]}
docs=${2:-}

folder=images/sample
name=valley
dem=$folder/${name}_m2.raw
result=$folder/${name}_harnolt.raw
picture=$folder/${name}_harnolt.png
transcript=$folder/${name}_transcript.txt

if [[ ! -f $dem || ! -f $folder/${name}_m2.txt ]]; then
  "$build/tools/make_sample" "$folder" "$name"
fi

# A failed run exits 1, which stops the script here (set -e, pipefail); the
# files are checked as well before the picture is drawn.
rm -f "$result" "$folder/${name}_harnolt.txt" "$picture"
# The answers, in dialogue order: language 3 (English), sub-folder, DEM name,
# format 0 (16 bits), 0 to keep the DEM's name for the result, observation
# row and column (the sample's highest cell), background 1 (255).
echo "== harnolt, answering from tools/demo_answers.txt: $(tr '\n' ' ' <tools/demo_answers.txt)"
"$build/harnolt" <tools/demo_answers.txt | tee "$transcript"
echo
if [[ ! -f $result || ! -f $folder/${name}_harnolt.txt ]]; then
  echo "demo: harnolt wrote no result; see the transcript above" >&2
  exit 1
fi

"$build/tools/render_png" --scale 2 "$dem" "$result" "$picture"

if [[ $docs == --docs ]]; then
  mkdir -p docs
  cp "$picture" docs/demo.png
  # Progress lines return with a carriage return on a console; give each its own line.
  tr '\r' '\n' <"$transcript" >docs/demo_transcript.txt
fi

cat <<MSG

== demo done
  DEM          $dem (+ ${name}_m2.txt)
  result       $result (+ ${name}_harnolt.txt: size, observation cell, background)
  picture      $picture (relief in grey, visible cells in yellow, observer as a red cross)
  transcript   $transcript
MSG
