#!/usr/bin/env bash
# Packs the stub with a sample resource and runs it under Wine.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$1
out=$build/sample
mkdir -p "$out"
printf 'sample payload\n' > "$out/sample.bin"
"$repo/tools/pack" --kit "$build/kit" -o "$out/installer.exe" --resource B7 TARVEL.SAMPLE "$out/sample.bin"
status=0
STUB_WINEPREFIX=${STUB_WINEPREFIX:-$build/wineprefix} "$repo/tests/harness/wine-run" "$out/installer.exe" || status=$?
echo "installer exit code: $status"
