#!/bin/bash
# A build folder batches what it builds from nothing; a source changed after
# that leaves its batch, and a later change to it recompiles it alone
# without configuring again (cmake/batches.cmake), on a copy of a small
# fixture built for real.
#
# Usage: changed_files_alone_test.sh <cmake modules folder> <fixture project>
set -uo pipefail
modules="${1:?usage: $0 <cmake modules folder> <fixture project>}"
fixture="${2:?usage: $0 <cmake modules folder> <fixture project>}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -R "$fixture" "$work/source"
# Sources as a clean clone has them: older than the build folder.
touch -d '2000-01-01' "$work/source"/*.cpp
build="$work/build"

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# The object files the build compiles, by source: "first.cpp" alone, or
# "unity" for a batch; sorted, on one line.
objects() {
  grep -oE '^build CMakeFiles/parts\.dir/[^:]+\.o:' "$build/build.ninja" |
    sed -E 's#.*/Unity/unity_[0-9]+_cxx\.cxx\.o:#unity#; s#^build CMakeFiles/parts\.dir/(.*)\.o:#\1#' |
    sort -u | tr '\n' ' '
}
# expect NAME WANT GOT: one line of the report.
expect() {
  if [[ "$2" == "$3" ]]; then echo "ok   $1"; else fail "$1: expected \"$2\", got \"$3\""; fi
}

cmake -S "$work/source" -B "$build" -G Ninja -DKORVANE_MODULES="$modules" >"$work/configure.out" 2>&1 ||
  { cat "$work/configure.out"; echo "FAIL the fixture did not configure"; exit 1; }
cmake --build "$build" >"$work/first.out" 2>&1 || { cat "$work/first.out"; echo "FAIL the first build"; exit 1; }
expect built_from_nothing_in_one_batch "unity " "$(objects)"

touch "$work/source/second.cpp"
cmake --build "$build" >"$work/changed.out" 2>&1 || { cat "$work/changed.out"; fail "the build after a change"; }
expect changed_source_leaves_its_batch "second.cpp unity " "$(objects)"
grep -q "Re-running CMake" "$work/changed.out" || fail "changed_source_configures_again: it did not"

cmake --build "$build" >"$work/again.out" 2>&1
grep -q "no work to do" "$work/again.out" && echo "ok   unchanged_build_does_nothing" ||
  { sed 's/^/    | /' "$work/again.out"; fail "unchanged_build_does_nothing"; }

touch "$work/source/second.cpp"
cmake --build "$build" >"$work/later.out" 2>&1 || fail "the build after a later change"
compiled=$(grep -c "Building CXX object" "$work/later.out")
expect later_change_compiles_only_the_file "1 second.cpp" "$compiled $(grep -o 'second\.cpp' "$work/later.out" | head -1)"
grep -q "Re-running CMake" "$work/later.out" && fail "later_change_configures_nothing: it configured again" ||
  echo "ok   later_change_configures_nothing"

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
