#!/usr/bin/env bash
# The main job on the built-in sample product: packs the sample archive and
# the sample setup program into an installer, runs it under Wine the way the
# product's updater would (through sample_runner.exe, which prepares the
# client-state key, gives the run its own temp directory and reads the full
# exit code), and prints the exit code and its meaning, the client-state
# values left behind and what the setup program received.
#
#     scripts/sample-job.sh BUILD_DIR [installer arguments...]
#
# BUILD_DIR must hold a finished build (the stub kit and BUILD_DIR/sample).
# Arguments after it go to the installer, e.g. --tarvel-beta or --system-level.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: sample-job.sh BUILD_DIR [installer arguments...]}" && pwd)
shift

setup_program=$build/sample/sample_setup.exe
runner=$build/sample/sample_runner.exe
for needed in "$build/kit/kit.json" "$setup_program" "$runner"; do
  [[ -f $needed ]] || { echo "sample-job: $needed is missing; build first" >&2; exit 1; }
done

out=$build/sample-job
rm -rf "$out"
mkdir -p "$out"

# The product archive, made by 7-Zip from the sample's files: 7z, or 7zz
# where Debian 12's 7zip package is all there is.
seven_zip=$(command -v 7z || command -v 7zz) ||
  { echo "sample-job: 7-Zip (7z or 7zz) is missing: run scripts/bootstrap.sh" >&2; exit 1; }
(cd "$repo/sample/product" && "$seven_zip" a -mx9 -bd "$out/product.7z" . >/dev/null)

# The installer, packed as a release engineer would pack it.
installer=$out/sample-installer.exe
TARVEL_CAB=$build/host/bin/tarvel-cab "$repo/tools/pack" --quiet --kit "$build/kit" \
  -o "$installer" --archive "$out/product.7z" --setup "$setup_program"

files=("$repo"/sample/product/*)
files=("${files[@]##*/}")
echo "Sample product ${#files[@]} files (${files[*]}) in a 7z archive of $(stat -c %s "$out/product.7z") bytes"
echo "Installer      $(stat -c %s "$installer") bytes, packed at $installer"

to_windows() { local path=$1; echo "Z:${path//\//\\}"; }
export STUB_WINEPREFIX=${STUB_WINEPREFIX:-$build/wineprefix}
status=0
"$repo/tests/harness/wine-run" "$(to_windows "$runner")" "$(to_windows "$installer")" "$@" \
  | tr -d '\r' || status=${PIPESTATUS[0]}
exit "$status"
