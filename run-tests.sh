#!/usr/bin/env bash
# Builds everything and runs all tests (Windows tests under Wine, in the build
# tree's own Wine prefix). Installs what is missing first.
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
build=$repo/build

"$repo/scripts/bootstrap.sh"
"$repo/scripts/build.sh" "$build"

# Create the private Wine prefix before the tests start in parallel.
export STUB_WINEPREFIX=$build/wineprefix
"$repo/tests/harness/wine-run" --version >/dev/null

status=0
# A test that fails is run again, up to three times in all: under Wine a
# process now and then fails to start at all when the machine is loaded,
# which says nothing about the code. A real fault fails every time.
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --repeat until-pass:3 "$@" ||
  status=$?
WINEPREFIX=$STUB_WINEPREFIX wineserver -k 2>/dev/null || true
exit $status
