#!/usr/bin/env bash
# libquennel beside ICU's dictionary word breaker, on the same corpus and the
# same pinned core, alternating the two programs round by round; prints the
# median of the pairwise ratios ours/theirs.
#
# Usage: bench/compare_icu.sh [BUILD_DIR]
#   BUILD_DIR     a build with -DQUENNEL_BUILD_BENCHMARKS=ON (default: build-bench)
# Environment:
#   ROUNDS=5      rounds; each runs ICU once and every configuration of ours once
#   REPS=3        timed repetitions inside each run (both programs)
#   CORE=3        the core every single-thread run is pinned to
#   BATCH_CORES=0-7   the cores of the batch runs (8 workers against 1)
#   SHARED=...    the shared directory with bench/ and data/ (default: ../shared)
#   CORPUS=...    default $SHARED/data/zh_prose_x2.txt
#   WORDS=...     the word list, default $SHARED/data/zh_dict.txt
#   KEEP=DIR      keep the raw output of every run in DIR
#
# ICU's figure is its UTF-8 run (a UText over the same bytes, nothing
# converted); its UTF-16 run, which leaves out the conversion, is quoted
# beside it. Ours is qn_tokenize over the whole corpus as one text.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build-bench}" && pwd)
bench=$build/bench/quennel_bench
shared=${SHARED:-$(cd "$root/../shared" && pwd)}
corpus=${CORPUS:-$shared/data/zh_prose_x2.txt}
words=${WORDS:-$shared/data/zh_dict.txt}
rounds=${ROUNDS:-5}
reps=${REPS:-3}
core=${CORE:-3}
batch_cores=${BATCH_CORES:-0-7}

[ -x "$bench" ] || { echo "no $bench: build with -DQUENNEL_BUILD_BENCHMARKS=ON" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=${KEEP:-$work}
mkdir -p "$out"

# field KEY FILE PATTERN: the value of KEY on the first RESULT line matching PATTERN.
field() {
  grep -E "^RESULT .*$3" "$2" | head -n1 | tr ' ' '\n' | sed -n "s/^$1=//p"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "nan" }'; }
# shellcheck source=stats.sh
. "$here/stats.sh"

binary=$work/zh_dict.qndict
echo "== converting $(basename "$words") to a binary dictionary"
"$bench" --system-dict "$words" --corpus "$corpus" --write-binary "$binary" --only none

ours() {  # ours NAME CPU-LIST ARGS...
  local name=$1 cpus=$2
  shift 2
  taskset -c "$cpus" "$bench" --corpus "$corpus" --reps "$reps" "$@" >"$out/$name.$r.txt"
}
icu() {
  CORE=$core "$shared/bench/build-and-run.sh" "$corpus" "$reps" >"$out/icu.$r.txt"
}

for ((r = 1; r <= rounds; ++r)); do
  echo "== round $r of $rounds"
  # Alternate who goes first, so that a drift of the machine's speed over a
  # round falls on both sides.
  if ((r % 2)); then icu; fi
  ours bin_m0 "$core" --system-dict "$binary" --modes 0 --only create,whole --mem-reps 1
  ours txt_m0 "$core" --system-dict "$words" --modes 0 --only create,whole --mem-reps 1
  ours bin_m2 "$core" --system-dict "$binary" --modes 2 --only whole --mem-reps 0
  if ((r % 2 == 0)); then icu; fi
  ours batch "$batch_cores" --system-dict "$binary" --modes 0 --only batch --workers 1,8 \
    --mem-reps 0

  icu8=$(field MBps_median "$out/icu.$r.txt" "peer=icu_word_utext_utf8 ")
  icu16=$(field MBps_median "$out/icu.$r.txt" "peer=icu_word_utf16 ")
  bin0=$(field MBps_median "$out/bin_m0.$r.txt" "measure=tokenize_whole ")
  txt0=$(field MBps_median "$out/txt_m0.$r.txt" "measure=tokenize_whole ")
  bin2=$(field MBps_median "$out/bin_m2.$r.txt" "measure=tokenize_whole ")
  create_bin=$(field median_s "$out/bin_m0.$r.txt" "measure=create ")
  create_txt=$(field median_s "$out/txt_m0.$r.txt" "measure=create ")
  b1=$(field MBps_median "$out/batch.$r.txt" "measure=batch_lines .* threads=1 ")
  b8=$(field MBps_median "$out/batch.$r.txt" "measure=batch_lines .* threads=8 ")
  printf '%s %s %s %s %s %s %s %s %s %s\n' "$(ratio "$bin0" "$icu8")" "$(ratio "$txt0" "$icu8")" \
    "$(ratio "$bin2" "$icu8")" "$(ratio "$create_txt" "$create_bin")" "$(ratio "$b8" "$b1")" \
    "$(ratio "$bin0" "$icu16")" "$(ratio "$txt0" "$icu16")" "$(ratio "$bin2" "$icu16")" \
    "$icu8" "$bin0" >>"$work/ratios"
  printf '   MB/s: icu utf8 %s utf16 %s | ours mode 0 binary %s text %s, mode 2 binary %s | ' \
    "$icu8" "$icu16" "$bin0" "$txt0" "$bin2"
  printf 'create binary %ss text %ss | batch 1: %s 8: %s\n' "$create_bin" "$create_txt" "$b1" "$b8"
done

# Memory does not depend on timing: one run per dictionary, line by line and
# the whole corpus at once.
r=mem
ours mem_bin "$core" --system-dict "$binary" --modes 0 --only lines,whole --mem-reps 1 --reps 1
ours mem_txt "$core" --system-dict "$words" --modes 0 --only lines,whole --mem-reps 1 --reps 1

col() { awk -v c="$1" '{ print $c }' "$work/ratios" | median; }
checksum_bin=$(field checksum "$out/bin_m0.1.txt" "measure=tokenize_whole ")
checksum_txt=$(field checksum "$out/txt_m0.1.txt" "measure=tokenize_whole ")
engine_bin=$(field engine_bytes "$out/bin_m0.1.txt" "measure=create ")
engine_txt=$(field engine_bytes "$out/txt_m0.1.txt" "measure=create ")
for d in bin txt; do
  for m in lines whole; do
    printf -v "peak_${d}_$m" '%s' "$(field peak_bytes_max "$out/mem_$d.mem.txt" "measure=tokenize_$m ")"
  done
done
echo
echo "== medians of $rounds pairwise ratios (corpus $(basename "$corpus"), core $core)"
printf '1. mode 0, binary dictionary / ICU utf8:  %6s   (target >= 5; / ICU utf16: %s)\n' \
  "$(col 1)" "$(col 6)"
printf '2. mode 0, text dictionary / ICU utf8:    %6s   (target >= 2; / ICU utf16: %s)\n' \
  "$(col 2)" "$(col 7)"
printf '   engine creation, text / binary time:   %6s   (target >= 5)\n' "$(col 4)"
printf '3. mode 2, binary dictionary / ICU utf8:  %6s   (target >= 3; / ICU utf16: %s)\n' \
  "$(col 3)" "$(col 8)"
printf '4. batch, 8 workers / 1 worker:           %6s   (target >= 6; cores %s)\n' \
  "$(col 5)" "$batch_cores"
printf '5. engine bytes: binary %s, text %s\n' "$engine_bin" "$engine_txt"
printf '   peak bytes of qn_tokenize, one line at a time / whole corpus in one call: binary %s / %s, text %s / %s\n' \
  "$peak_bin_lines" "$peak_bin_whole" "$peak_txt_lines" "$peak_txt_whole"
if [ "$checksum_bin" != "$checksum_txt" ]; then
  echo "WARNING: the binary and the text dictionary gave different tokens ($checksum_bin != $checksum_txt)"
fi
