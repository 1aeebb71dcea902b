#!/usr/bin/env bash
# Two builds of libquennel side by side: the same corpus and dictionaries on
# one pinned core, alternating the builds run by run, so that a change is
# measured against the code before it under the same load. Prints, per
# measurement, the medians of MB/s of each build and of the pairwise ratios
# new/old, and the engine's bytes of each; fails when any token checksum
# differs.
#
# Usage: bench/compare_builds.sh OLD_BUILD_DIR NEW_BUILD_DIR
#   each a build with -DQUENNEL_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release
# Environment:
#   ROUNDS=8      rounds; each runs both builds once per dictionary
#   REPS=3        timed repetitions inside each run
#   CORE=3        the core every run is pinned to
#   MODES=0,2     tokenize modes
#   ONLY=create,lines,whole   the measurements (see quennel_bench --help);
#                 with batch in the list the batch runs apart, on BATCH_CORES
#   BATCH_CORES=0-7   the cores the batch runs are pinned to
#   WORKERS=8     the batch's worker count
#   SHARED=...    the shared directory with data/ (default: ../shared)
#   CORPUS=...    default $SHARED/data/zh_prose_x2.txt
#   WORDS=...     the word list, default $SHARED/data/zh_dict.txt; it is run
#                 as a text dictionary and, converted, as a binary one
#   KEEP=DIR      keep the raw output of every run in DIR
set -euo pipefail

[ $# -eq 2 ] || { sed -n '2,25p' "$0" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
old=$(cd "$1" && pwd)/bench/quennel_bench
new=$(cd "$2" && pwd)/bench/quennel_bench
shared=${SHARED:-$(cd "$root/../shared" && pwd)}
corpus=${CORPUS:-$shared/data/zh_prose_x2.txt}
words=${WORDS:-$shared/data/zh_dict.txt}
rounds=${ROUNDS:-8}
reps=${REPS:-3}
core=${CORE:-3}
modes=${MODES:-0,2}
only=${ONLY:-create,lines,whole}
batch_cores=${BATCH_CORES:-0-7}
workers=${WORKERS:-8}
# The batch needs cores of its own; everything else runs on one.
batch=no
case ",$only," in *,batch,*) batch=yes ;; esac
only=$(echo ",$only," | sed 's/,batch,/,/g; s/^,//; s/,$//')
for b in "$old" "$new"; do
  [ -x "$b" ] || { echo "no $b: build with -DQUENNEL_BUILD_BENCHMARKS=ON" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=${KEEP:-$work}
mkdir -p "$out"

# The old build writes the binary dictionary, so both read the same file.
binary=$work/dict.qndict
"$old" --system-dict "$words" --corpus "$corpus" --write-binary "$binary" --only none >/dev/null

for r in $(seq 1 "$rounds"); do
  for dict in text binary; do
    path=$words
    [ "$dict" = binary ] && path=$binary
    # Which build goes first alternates, so neither always runs on a warmer
    # or a quieter machine.
    order="old new"
    [ $((r % 2)) -eq 0 ] && order="new old"
    for which in $order; do
      bin=$old
      [ "$which" = new ] && bin=$new
      if [ -n "$only" ]; then
        taskset -c "$core" "$bin" --system-dict "$path" --corpus "$corpus" --modes "$modes" \
          --only "$only" --workers 1 --reps "$reps" >"$out/$which.$dict.$r.txt"
      fi
      if [ "$batch" = yes ]; then
        taskset -c "$batch_cores" "$bin" --system-dict "$path" --corpus "$corpus" \
          --modes "$modes" --only batch --workers "$workers" --reps "$reps" \
          >"$out/$which.$dict.$r.batch.txt"
      fi
    done
  done
done

# One line per measurement and run: key, round, MB/s (the run's median and
# its best repetition), and the checksum of the tokens (or the engine's
# bytes for engine creation).
summarize() {  # summarize WHICH
  for f in "$out/$1".*.txt; do
    local dict run
    dict=$(basename "$f" | cut -d. -f2)
    run=$(basename "$f" | cut -d. -f3)
    grep '^RESULT ' "$f" | awk -v dict="$dict" -v run="$run" '{
      m = ""; mode = ""; mb = ""; best = ""; id = "-"
      for (i = 1; i <= NF; ++i) {
        split($i, kv, "=")
        if (kv[1] == "measure") m = kv[2]
        else if (kv[1] == "mode") mode = kv[2]
        else if (kv[1] == "MBps_median") mb = kv[2]
        else if (kv[1] == "MBps_max") best = kv[2]
        else if (kv[1] == "checksum" || kv[1] == "engine_bytes") id = $i
      }
      print dict "/" m "/mode" mode, run, mb, id, best
    }'
  done | sort
}
summarize old >"$work/old.sum"
summarize new >"$work/new.sum"

status=0
checksums() { awk '$4 ~ /^checksum=/ { print $1, $4 }' "$1" | sort -u; }
if ! diff <(checksums "$work/old.sum") <(checksums "$work/new.sum") >"$work/ids.diff"; then
  echo "token checksums differ (< old, > new):"
  cat "$work/ids.diff"
  status=1
fi
join <(awk '$4 ~ /^engine_bytes=/ { print $1, substr($4, 14) }' "$work/old.sum" | sort -u) \
  <(awk '$4 ~ /^engine_bytes=/ { print $1, substr($4, 14) }' "$work/new.sum" | sort -u) |
  awk '{ printf "engine bytes %-22s old %s new %s\n", $1, $2, $3 }'

# shellcheck source=stats.sh
. "$here/stats.sh"
# Column 3 is the median repetition of a run, column 5 its best: on a
# loaded machine the best moves less, since interference only slows a run.
for col in 3 5; do
  what="median repetition"
  [ "$col" = 5 ] && what="best repetition"
  printf '%-28s %10s %10s %10s  (MB/s, %s of a run; medians over %s rounds, core %s)\n' \
    measurement old new new/old "$what" "$rounds" "$core"
  for key in $(awk '{ print $1 }' "$work/old.sum" | sort -u); do
    o=$(awk -v k="$key" -v c="$col" '$1 == k { print $c }' "$work/old.sum" | median)
    n=$(awk -v k="$key" -v c="$col" '$1 == k { print $c }' "$work/new.sum" | median)
    ratio=$(join <(awk -v k="$key" -v c="$col" '$1 == k { print $2, $c }' "$work/old.sum" | sort) \
      <(awk -v k="$key" -v c="$col" '$1 == k { print $2, $c }' "$work/new.sum" | sort) |
      awk '$2 > 0 { printf "%.3f\n", $3 / $2 }' | median)
    printf '%-28s %10s %10s %10s\n' "$key" "$o" "$n" "$ratio"
  done
done
exit "$status"
