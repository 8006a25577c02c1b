#!/usr/bin/env bash
# Fuzzes the cabinet writer's LZX and MSZIP round trip (the target the main
# build makes in build/sanitize) for SECONDS, an hour unless given, starting
# from the seeds in the repository. The inputs it finds are kept in
# WORK/corpus (build/fuzz unless given) for the next run; an input that fails
# is written to WORK as crash-* (leak-*, timeout-*, oom-*): run the target
# with that file alone to see the failure again. Further arguments go to
# libFuzzer (e.g. -jobs=4 -workers=4, -seed=1).
#   scripts/fuzz-cabwriter.sh [SECONDS [WORK [LIBFUZZER-OPTION...]]]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3600}
work=${2:-$repo/build/fuzz}
shift $(($# < 2 ? $# : 2))
fuzzer=${CABWRITER_FUZZER:-$repo/build/sanitize/bin/cabwriter_fuzz}

if [[ ! -x "$fuzzer" ]]; then
  echo "fuzz-cabwriter: $fuzzer is not built: run scripts/build.sh first" >&2
  exit 1
fi
fuzzer=$(realpath "$fuzzer")
mkdir -p "$work/corpus"
# In WORK, where libFuzzer's workers write their logs. The first folder
# receives what is found; the seeds are only read.
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=120 \
  -artifact_prefix="$PWD/" -print_final_stats=1 "$@" \
  corpus "$repo/tests/tools/cabwriter/fuzz/seeds"
