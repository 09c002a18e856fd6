#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each fuzz target for a bounded time, one after another on one core.
# Usage: fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]   (default: 180 seconds, every target)
# Inputs that libFuzzer adds to the corpus, crash artifacts and logs go to a work folder outside
# the tree, $VANTOR_FUZZ_WORK (default ${TMPDIR:-/tmp}/vantor-fuzz); only findings belong in
# fuzz/corpus/TARGET, copied there by hand together with their fix.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cc; do
    name=$(basename "$f" .cc)
    targets+=("${name%_fuzz}")
  done
fi
work=${VANTOR_FUZZ_WORK:-${TMPDIR:-/tmp}/vantor-fuzz}

scripts/setup.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

status=0
summary=()
for t in "${targets[@]}"; do
  dir="$work/$t"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  echo "=== $t: fuzzing for $seconds s (work folder $dir)"
  # New inputs go to the first folder; the seeds in the tree are only read.
  if "build/fuzz/fuzz/${t}_fuzz" "$dir/corpus" "fuzz/corpus/$t" "${dict[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/" >"$dir/log" 2>&1; then
    result="no finding"
  else
    result="FINDING: see $dir/log and $dir/artifacts/"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  summary+=("$t: ${runs:-?} executions, $result")
  tail -n 3 "$dir/log"
done
echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
