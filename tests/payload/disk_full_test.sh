#!/usr/bin/env bash
# Runs the disk-full test of payload_test on a Wine drive backed by a 1 MiB
# tmpfs: mounts it, gives it a drive letter in the build's prefix, runs the
# one test, and takes it all down again. Exits 77 (skipped) where mounting is
# not possible.
#
#   disk_full_test.sh WINE_RUN WINEPREFIX PAYLOAD_TEST_EXE
set -euo pipefail
wine_run=$1
prefix=$2
test_exe=$3
export STUB_WINEPREFIX=$prefix

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: mounting a small file system needs root" >&2
  exit 77
fi

# The prefix must exist before a drive can be added to it.
"$wine_run" "$test_exe" --gtest_list_tests >/dev/null

mount_dir=$(mktemp -d "${TMPDIR:-/tmp}/stub-disk-full.XXXXXX")
drive=
cleanup() {
  if [ -n "$drive" ]; then rm -f "$drive"; fi
  umount "$mount_dir" 2>/dev/null || true
  rmdir "$mount_dir" 2>/dev/null || true
}
trap cleanup EXIT

if ! mount -t tmpfs -o size=1m tmpfs "$mount_dir" 2>/dev/null; then
  echo "SKIP: cannot mount a tmpfs here (no mount privilege in this container?)" >&2
  exit 77
fi
# The first free letter: other tests of this build may hold drives too, and
# ln -sn never replaces (nor follows) an existing link.
for letter in t u v w x y; do
  if ln -sn "$mount_dir" "$prefix/dosdevices/$letter:" 2>/dev/null; then
    drive=$prefix/dosdevices/$letter:
    break
  fi
done
if [ -z "$drive" ]; then
  echo "no free drive letter in $prefix" >&2
  exit 1
fi

STUB_SMALL_DRIVE="${letter^^}:\\" "$wine_run" "$test_exe" \
  --gtest_filter='PayloadDiskFullTest.*' 2>&1 | tee /dev/stderr |
  grep -q '\[  PASSED  \] 1 test' || { echo "the disk-full test did not pass" >&2; exit 1; }
