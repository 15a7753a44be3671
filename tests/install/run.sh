#!/usr/bin/env bash
# harnolt installed from a build folder to a temporary prefix, which is then
# moved elsewhere (nothing may depend on where it was installed):
#   run.sh consumer BUILD CMAKE CXX [SANITIZE]
#       builds and runs tests/install/consumer, another project that finds
#       the package with find_package(harnolt) and links harnolt::engine;
#   run.sh program BUILD CMAKE COMMAND_LINE(0|1)
#       runs the installed program from another folder, and a copy of it
#       alone, against the same runs of BUILD/harnolt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=$1
build=$(cd "$2" && pwd)
cmake_bin=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Installs BUILD and moves the prefix; sets prefix to its final place.
install_moved() {
  if ! "$cmake_bin" --install "$build" --prefix "$tmp/first" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log" >&2
    fail "cmake --install failed"
  fi
  [[ -d $tmp/first ]] || fail "cmake --install installed nothing"
  mkdir -p "$tmp/moved"
  mv "$tmp/first" "$tmp/moved/prefix"
  prefix=$tmp/moved/prefix
}

# Runs a program with its standard input from $in, in the current folder;
# sets out, err and status.
in=/dev/null
run() {
  status=0
  "$@" <"$in" >"$tmp/out" 2>"$tmp/err" || status=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

# The same run of the installed program as of the build's: same bytes, same status.
same_as_build() {
  local installed=$1
  shift
  run "$build/harnolt" "$@"
  local want_out=$out want_err=$err want_status=$status
  run "$installed" "$@"
  [[ $status == "$want_status" && $out == "$want_out" && $err == "$want_err" ]] ||
    fail "$installed $*: status $status, output '${out:0:200}', errors '$err'; the build's: status $want_status, errors '$want_err'"
}

one_line_error() {
  local want_status=$1 prefix=$2
  shift 2
  run "$@"
  [[ $status == "$want_status" ]] || fail "$*: status $status, not $want_status ($err)"
  [[ -z $out ]] || fail "$*: wrote '$out' on standard output"
  [[ $err == "$prefix"* && $err != *$'\n'* ]] || fail "$*: the message is not one line starting '$prefix': '$err'"
}

case $mode in
  consumer)
    cxx=$4 sanitize=${5:-}
    install_moved
    [[ -f $prefix/include/harnolt/viewshed.h ]] || fail "no include/harnolt/viewshed.h in the prefix"
    # The consumer brings flags of its own that would change results; the
    # engine's options come after them on every compile line.
    flags="-ffast-math -ffp-contract=fast"
    link=""
    if [[ -n $sanitize ]]; then
      flags+=" -fsanitize=$sanitize -fno-sanitize-recover=all"
      link="-fsanitize=$sanitize"
    fi
    if ! "$cmake_bin" -S "$here/consumer" -B "$tmp/consumer" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link" \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$tmp/configure.log" 2>&1; then
      cat "$tmp/configure.log" >&2
      fail "the consumer does not configure against the installed package"
    fi
    if ! "$cmake_bin" --build "$tmp/consumer" >"$tmp/build.log" 2>&1; then
      cat "$tmp/build.log" >&2
      fail "the consumer does not build against the installed package"
    fi
    last=$(grep -o -- '-ffp-contract=[a-z]*' "$tmp/consumer/compile_commands.json" | tail -n 1)
    [[ $last == -ffp-contract=off ]] || fail "the consumer compiles with $last"
    "$tmp/consumer/consumer" || fail "the consumer's viewshed is wrong"
    ;;

  program)
    command_line=$4
    install_moved
    harnolt=$prefix/bin/harnolt
    [[ $(ls "$prefix/bin") == harnolt ]] || fail "more than the program in bin: $(ls "$prefix/bin")"
    mkdir -p "$tmp/elsewhere" "$tmp/alone"
    cp "$harnolt" "$tmp/alone/harnolt"
    cd "$tmp/elsewhere"

    # --version, and the dialogue up to its end of input, from any folder;
    # --version also from a copy with nothing beside it.
    same_as_build "$harnolt" --version
    [[ $out == "harnolt "* ]] || fail "--version says '$out'"
    same_as_build "$tmp/alone/harnolt" --version
    same_as_build "$harnolt"
    [[ $out == *HARNOLT* ]] || fail "the dialogue did not start: '${out:0:200}'"
    same_as_build "$harnolt" --help
    same_as_build "$tmp/alone/harnolt" --help

    # A flat DEM of 3 rows by 4 columns in harnolt's own form.
    printf '3\n4\n2\n0\n0\n25\n' >dem_m2.txt
    printf '(\0%.0s' $(seq 12) >dem_m2.raw
    view=(view -q --cell 1,1 --of raw dem_m2.raw out.raw)
    if ((command_line)); then
      run "$build/harnolt" "${view[@]}"
      [[ $status == 0 ]] || fail "the build's harnolt view failed: $err"
      mv out.raw want.raw
      mv out.txt want.txt
      run "$harnolt" "${view[@]}"
      [[ $status == 0 ]] || fail "the installed harnolt view failed: $err"
      cmp -s out.raw want.raw && cmp -s out.txt want.txt || fail "the installed harnolt view gives another result"
      # The copy alone has no command line: one message, status 1, no file.
      rm out.raw out.txt
      one_line_error 1 "harnolt: cannot load the command line: " "$tmp/alone/harnolt" "${view[@]}"
    else
      one_line_error 2 "harnolt: this build has no command line" "$harnolt" "${view[@]}"
      one_line_error 2 "harnolt: this build has no command line" "$harnolt" view --help
    fi
    [[ ! -e out.raw && ! -e out.txt ]] || fail "a failed run left its result"
    ;;

  *) fail "unknown mode $mode" ;;
esac
echo "ok"
