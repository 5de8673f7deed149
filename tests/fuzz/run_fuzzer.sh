#!/usr/bin/env bash
# run_fuzzer.sh FUZZER ARTIFACT_DIR SEED_DIR [GENERATED_SEED_DIR] -- [libFuzzer flags...]
# Replays every seed of both folders once, then fuzzes from SEED_DIR with the given flags.
# The generated seeds (megabytes of nesting) are only replayed: as a base for mutations they
# would make each input take as long as parsing them. New inputs go to a scratch corpus, so
# the seed folders stay as committed; a crash input lands in ARTIFACT_DIR.
set -euo pipefail
# Reports on stderr, beside libFuzzer's own account of the input, unless the caller says else.
export ASAN_OPTIONS=${ASAN_OPTIONS:-log_path=stderr}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-log_path=stderr}
fuzzer=$1
artifacts=$2
seeds=$3
shift 3
generated=()
if [ "$1" != "--" ]; then generated=("$1"); shift; fi
shift
mkdir -p "$artifacts"
mapfile -t replay < <(find "$seeds" "${generated[@]}" -type f | sort)
"$fuzzer" -artifact_prefix="$artifacts/" "${replay[@]}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$fuzzer" -artifact_prefix="$artifacts/" -timeout=60 -print_final_stats=1 "$@" "$scratch" "$seeds"
