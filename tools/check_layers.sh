#!/usr/bin/env bash
# Every include of the program's own headers runs from a layer to itself or
# to a layer below it; the two front-ends do not include each other.
#   LIB (nrutil.h) < engine < files < setup < dialogue, cli < main.cpp
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    nrutil.h) echo 0 ;;
    engine) echo 1 ;;
    files) echo 2 ;;
    setup) echo 3 ;;
    dialogue | cli) echo 4 ;;
    main) echo 5 ;;
    *) echo -1 ;;
  esac
}

bad=0
while IFS= read -r file; do
  rel=${file#harnolt/}
  layer=${rel%%/*}
  [[ $rel == main.cpp ]] && layer=main
  own=$(rank "$layer")
  while IFS= read -r inc; do
    target=${inc%%/*}
    r=$(rank "$target")
    if ((r < 0)); then
      echo "$file: includes \"$inc\", which is no header of a layer"
      bad=1
    elif ((r > own)) || { ((r == own)) && [[ $target != "$layer" ]]; }; then
      echo "$file: layer $layer includes \"$inc\" from layer $target"
      bad=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find harnolt -name '*.h' -o -name '*.cpp' | sort)

# The library below everything includes nothing of the program's.
if grep -n '^#include "' LIB/*.cpp LIB/*.h | grep -v '"nrutil.h"'; then bad=1; fi
if ((bad)); then exit 1; fi
echo "includes run downward"
