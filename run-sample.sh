#!/usr/bin/env bash
# The main job on the built-in sample product: builds the stub, packs the
# sample into an installer, runs it under Wine as an updater would and shows
# what happened. Installs what is missing first.
set -euo pipefail
repo=$(cd "$(dirname "$0")" && pwd)
build=$repo/build

"$repo/scripts/bootstrap.sh"
"$repo/scripts/build.sh" "$build"

export STUB_WINEPREFIX=$build/wineprefix
status=0
"$repo/scripts/sample-job.sh" "$build" "$@" || status=$?
WINEPREFIX=$STUB_WINEPREFIX wineserver -k 2>/dev/null || true
exit $status
