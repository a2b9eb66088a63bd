#!/usr/bin/env bash
# One table of a whole run on a generated level (bench/genmap): hewmap's time
# per phase, then glowbake's time per phase at 1, 2, 4, 8 and all threads with
# the peak memory of each run, the speed-up and the parallel efficiency. The
# phase times come from bench/hewmap_phases and bench/glowbake_phases, which run
# the programs' own steps with a clock around each; the script checks that the
# levels they write are byte for byte those of hewmap and glowbake, and that
# glowbake writes the same level at every thread count.
#
#   bash bench/run_table.sh [tiny|small|medium|large][-detail] [build-dir]
#
# The -detail levels are the same grids with their crates and pillars as
# detail brushes. With hewvis built, a vis table comes between the two:
# hewvis -fast and full at each thread count with the full run's speed-up,
# efficiency, workers busy and peak memory, the check that its level is the
# same at every count, the passes and costliest portals of a -v run, and
# bench/vissample's sampled check of its rows (failures, lower bound, rows,
# ratio). The lighting then reads the full run's rows, and the last line
# sets hewvis's time against glowbake's.
#
# Environment: VIS=hewvis (default when it is built: the lighting reads
# hewvis's level), VIS=near (bench/nearvis, each cluster sees the clusters
# within one room; the default without hewvis) or VIS=full (tools/fullvis,
# every cluster sees every one; far slower to light); VIS_REPEAT=3 hewvis runs
# per thread count and mode, their mean counted (1 on the large levels);
# THREADS="1 2 4 8 all" to choose the columns; VIS_THREADS the same for the
# vis table alone ("2 all" on the large levels); BASE_HEWVIS=path to time
# another hewvis beside it and compare its visible pairs;
# SCALING=1 to add hewmap's times on all four sizes with the growth per
# doubling of the brush count; REPEAT=5 compiles of each level, the fastest
# counted; GLOW_REPEAT=3 lighting runs per thread count, their mean counted;
# CEILING=0 to skip the run of one-thread copies on every core at once.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
SIZE=${1:-large}
BUILD=${2:-$ROOT/build-bench}
THREADS=${THREADS:-"1 2 4 8 all"}
# The full flow on one thread takes minutes on the large levels, so there the
# vis table compares two counts, once each, unless told otherwise.
case "$SIZE" in
  large*) VIS_REPEAT=${VIS_REPEAT:-1}; VIS_THREADS=${VIS_THREADS:-"2 all"} ;;
  *) VIS_REPEAT=${VIS_REPEAT:-3}; VIS_THREADS=${VIS_THREADS:-$THREADS} ;;
esac
REPEAT=${REPEAT:-5}
GLOW_REPEAT=${GLOW_REPEAT:-3}
CEILING=${CEILING:-1}
ALL=$(nproc)
HAVE_TASKSET_VIS=no; command -v taskset > /dev/null && HAVE_TASKSET_VIS=yes

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHEWMAP_BENCH=ON -DHEWMAP_TESTS=OFF > /dev/null
fi
cmake --build "$BUILD" -j"$ALL" --target hewmap glowbake fullvis genmap nearvis hewmap_phases glowbake_phases \
  > "$BUILD/bench-build.log" 2>&1 || { tail -20 "$BUILD/bench-build.log"; exit 1; }
find_tool() { find "$BUILD" -name "$1" -type f -perm -u+x | head -1; }
HEWMAP=$(find_tool hewmap); GLOWBAKE=$(find_tool glowbake); GENMAP=$(find_tool genmap)
HEWMAP_PHASES=$(find_tool hewmap_phases); GLOWBAKE_PHASES=$(find_tool glowbake_phases)
# The visibility stage and its sampled check, once the stage is in the tree.
HEWVIS=""
if cmake --build "$BUILD" -j"$ALL" --target hewvis vissample >> "$BUILD/bench-build.log" 2>&1; then
  HEWVIS=$(find_tool hewvis); VISSAMPLE=$(find_tool vissample)
fi
if [ -z "${VIS:-}" ]; then if [ -n "$HEWVIS" ]; then VIS=hewvis; else VIS=near; fi; fi
case "$VIS" in
  hewvis) [ -n "$HEWVIS" ] || { echo "VIS=hewvis, but hewvis does not build here"; exit 1; }
          VISTOOL=("$HEWVIS" -threads "$ALL") ;;
  full) VISTOOL=("$(find_tool fullvis)") ;;
  near) VISTOOL=("$(find_tool nearvis)") ;;
  *) echo "VIS is hewvis, near or full, not $VIS"; exit 1 ;;
esac

WORK=$BUILD/bench-table
GAME=$WORK/vorlak2/base
rm -rf "$WORK"
mkdir -p "$GAME/maps" "$WORK/phases/vorlak2/base/maps" "$WORK/logs"
LOGS=$WORK/logs

# "phase key value" lines of a phase program's output, as key=value words.
phases_of() { grep '^phase ' "$1" | awk '{printf "%s=%s ", $2, $3}'; }
value_of() { echo "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1 == k {print $2}'; }
same() { if cmp -s "$1" "$2"; then echo yes; else echo NO; fi; }

prepare_size() {  # writes one size's map and compiles it with hewmap itself
  local size=$1
  "$GENMAP" "$size" "$GAME/maps/$size.map" "$GAME/" > /dev/null
  cp "$GAME/maps/$size.map" "$WORK/phases/vorlak2/base/maps/"
  (cd "$GAME/maps" && /usr/bin/time -o "$LOGS/$size.hewmap.time" -f "%e %M" "$HEWMAP" "$size.map" \
    > "$LOGS/$size.hewmap.log" 2>&1)
}

time_size() {  # one run of the phase program on a prepared size; prints its phase words
  (cd "$WORK/phases/vorlak2/base/maps" && "${PIN[@]}" "$HEWMAP_PHASES" "$1.map" > "$LOGS/$1.hewmap_phases.log" 2>&1)
  phases_of "$LOGS/$1.hewmap_phases.log"
}

faster() { awk -v a="$(value_of "$1" total)" -v b="$(value_of "$2" total)" 'BEGIN{exit !(a < b)}'; }

# The compiler runs on one thread, and one core's speed here drifts from
# minute to minute, so its runs stay on one core and the sizes take turns;
# the best of REPEAT runs of each size counts (other load only adds time).
PIN=()
command -v taskset > /dev/null && PIN=(taskset -c 0)
declare -A BEST
compile_sizes() {
  local s r words
  for s in "$@"; do prepare_size "$s"; BEST[$s]=""; done
  for r in $(seq "$REPEAT"); do
    for s in "$@"; do
      words=$(time_size "$s")
      if [ -z "${BEST[$s]}" ] || faster "$words" "${BEST[$s]}"; then BEST[$s]=$words; fi
    done
  done
}

if [ "${SCALING:-0}" = 1 ]; then
  echo "== hewmap on the four sizes (one thread; growth per doubling of the brushes) =="
  printf "%-8s %8s %9s %9s %9s %9s %9s %9s %9s %8s\n" size brushes load bsp+csg portals faces emission total \
    growth peak_MB
  compile_sizes tiny small medium large
  prev_b=""; prev_t=""
  for s in tiny small medium large; do
    COMPILE=${BEST[$s]}
    b=$(value_of "$COMPILE" brushes); t=$(value_of "$COMPILE" total)
    growth="-"
    if [ -n "$prev_b" ]; then
      growth=$(awk -v t1="$prev_t" -v t2="$t" -v b1="$prev_b" -v b2="$b" \
        'BEGIN{printf "%.2fx", exp(log(t2/t1) / (log(b2/b1)/log(2)))}')
    fi
    printf "%-8s %8s %9s %9.3f %9s %9s %9s %9s %9s %8.1f\n" "$s" "$b" "$(value_of "$COMPILE" load)" \
      "$(awk -v a="$(value_of "$COMPILE" bsp)" -v b="$(value_of "$COMPILE" csg)" 'BEGIN{print a+b}')" \
      "$(value_of "$COMPILE" portals_flood)" "$(value_of "$COMPILE" faces_tjunc)" \
      "$(value_of "$COMPILE" emission)" "$t" "$growth" "$(value_of "$COMPILE" peak_mb)"
    prev_b=$b; prev_t=$t
  done
  echo
else
  compile_sizes "$SIZE"
fi

C=${BEST[$SIZE]}
read -r HEWMAP_WALL HEWMAP_KB < "$LOGS/$SIZE.hewmap.time"
SAME_BSP=$(same "$GAME/maps/$SIZE.bsp" "$WORK/phases/vorlak2/base/maps/$SIZE.bsp")
SAME_PRT=$(same "$GAME/maps/$SIZE.prt" "$WORK/phases/vorlak2/base/maps/$SIZE.prt")
TOTAL=$(value_of "$C" total)
echo "== hewmap, level \"$SIZE\": $(value_of "$C" brushes) brushes (the compiler builds its blocks on one thread) =="
printf "%-22s %9s %7s\n" phase seconds share
row() { printf "%-22s %9.3f %6.1f%%\n" "$1" "$2" "$(awk -v a="$2" -v t="$TOTAL" 'BEGIN{print 100*a/t}')"; }
row "load" "$(value_of "$C" load)"
row "BSP with CSG" "$(awk -v a="$(value_of "$C" bsp)" -v b="$(value_of "$C" csg)" 'BEGIN{print a+b}')"
row "  of which CSG" "$(value_of "$C" csg)"
row "portals and flood" "$(value_of "$C" portals_flood)"
row "faces and T-junctions" "$(value_of "$C" faces_tjunc)"
row "emission" "$(value_of "$C" emission)"
row "total" "$TOTAL"
echo "hewmap itself: $HEWMAP_WALL s wall, peak $(awk -v k="$HEWMAP_KB" 'BEGIN{printf "%.1f", k/1024}') MB;" \
  "phase program wrote the same .bsp: $SAME_BSP, .prt: $SAME_PRT"
echo

# ---- hewvis: -fast and full at each thread count, on copies of the compiled level.
VIS_FULL_ALL=""
if [ -n "$HEWVIS" ]; then
  VISDIR=$WORK/vis
  mkdir -p "$VISDIR"
  declare -A VT VM VB
  VIS_SAME=yes
  for r in $(seq "$VIS_REPEAT"); do
    for n in $VIS_THREADS; do
      [ "$n" = all ] && n=$ALL
      pin=()
      if [ "$n" = 1 ] && [ "$HAVE_TASKSET_VIS" = yes ]; then pin=(taskset -c $(( (r - 1) * ALL / VIS_REPEAT ))); fi
      for mode in fast full; do
        flag=(); [ "$mode" = fast ] && flag=(-fast)
        cp "$GAME/maps/$SIZE.bsp" "$VISDIR/$mode$n.bsp"; cp "$GAME/maps/$SIZE.prt" "$VISDIR/$mode$n.prt"
        # Wall seconds, processor seconds and peak memory of the whole run.
        /usr/bin/time -o "$LOGS/hewvis.$mode.$n.$r.time" -f "%e %U %S %M" \
          "${pin[@]}" "$HEWVIS" "${flag[@]}" -threads "$n" "$VISDIR/$mode$n.bsp" > "$LOGS/hewvis.$mode.$n.$r.log" 2>&1 || {
          tail -5 "$LOGS/hewvis.$mode.$n.$r.log"; exit 1; }
        read -r wall user sys kb < "$LOGS/hewvis.$mode.$n.$r.time"
        VT[$mode.$n]="${VT[$mode.$n]:-} $wall"
        VB[$mode.$n]="${VB[$mode.$n]:-} $(awk -v u="$user" -v s="$sys" -v w="$wall" -v n="$n" \
          'BEGIN{ if (w > 0) printf "%.3f", (u + s) / (n * w); else print 0 }')"
        VM[$mode.$n]=$(awk -v a="${VM[$mode.$n]:-0}" -v k="$kb" 'BEGIN{ m = k / 1024; print (m > a) ? m : a }')
        if [ ! -f "$VISDIR/$mode.reference.bsp" ]; then cp "$VISDIR/$mode$n.bsp" "$VISDIR/$mode.reference.bsp";
        elif ! cmp -s "$VISDIR/$mode.reference.bsp" "$VISDIR/$mode$n.bsp"; then VIS_SAME=NO; fi
      done
    done
  done
  mean() { echo "$1" | awk '{s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.3f", s / NF}'; }
  VFIRST=$(echo $VIS_THREADS | awk '{print $1}'); [ "$VFIRST" = all ] && VFIRST=$ALL
  VLOG=$LOGS/hewvis.full.$VFIRST.1.log
  figure() { grep -m1 -E "$1" "$VLOG" | sed -E "s/$2//" | xargs; }
  echo "== hewvis, level \"$SIZE\": $(figure '^ *[0-9]+ clusters' '^ *') and $(figure '^ *[0-9]+ portals' '^ *');" \
    "clusters visible on average: $(figure 'visible \(base\)' '.*: ') base, $(figure 'visible \(full\)' '.*: ') full =="
  printf "%-8s %9s %9s %9s %9s %9s %12s\n" threads fast full speedup efficiency busy full_peak_MB
  for n in $VIS_THREADS; do
    [ "$n" = all ] && n=$ALL
    fa=$(mean "${VT[fast.$n]}"); fu=$(mean "${VT[full.$n]}"); f1=$(mean "${VT[full.$VFIRST]}")
    printf "%-8s %9s %9s %8.2fx %9.2f %9.2f %12.1f\n" "$n" "$fa" "$fu" "$(awk -v a="$f1" -v b="$fu" 'BEGIN{print a/b}')" \
      "$(awk -v a="$f1" -v b="$fu" -v n="$n" -v f="$VFIRST" 'BEGIN{print a*f/(n*b)}')" "$(mean "${VB[full.$n]}")" \
      "${VM[full.$n]}"
  done
  VIS_FULL_ALL=$(mean "${VT[full.$ALL]:-${VT[full.$VFIRST]}}")
  echo "seconds, means of $VIS_REPEAT runs; efficiency t$VFIRST * $VFIRST / (n * tn) of the full run; busy: processor" \
    "time / (n * wall) of the full run; peak: the full run's largest resident size;" \
    "same level at every thread count: $VIS_SAME"
  # Where the full flow's time went, from a -v run on every core.
  cp "$GAME/maps/$SIZE.bsp" "$VISDIR/verbose.bsp"; cp "$GAME/maps/$SIZE.prt" "$VISDIR/verbose.prt"
  "$HEWVIS" -v -threads "$ALL" "$VISDIR/verbose.bsp" > "$LOGS/hewvis.verbose.log" 2>&1 || true
  grep -E '^pass [0-9]+ ' "$LOGS/hewvis.verbose.log" || true
  grep -A3 -E '^--- costliest portals' "$LOGS/hewvis.verbose.log" || true
  cp "$VISDIR/full.reference.bsp" "$VISDIR/sample.bsp"; cp "$GAME/maps/$SIZE.prt" "$VISDIR/sample.prt"
  "$VISSAMPLE" "$VISDIR/sample.bsp" > "$LOGS/vissample.log" 2>&1 || true
  case "$SIZE" in
    *-detail) judged=" (reported, not judged: detail furniture blocks no visibility, so the rows see past it)" ;;
    *) judged="" ;;
  esac
  echo "sampled check of the full rows$judged: $(tail -1 "$LOGS/vissample.log")"
  grep -m3 '^not conservative' "$LOGS/vissample.log" || true
  # Against another hewvis (BASE_HEWVIS=path, e.g. a build of an earlier
  # commit): its time on every core and how many visible pairs its rows hold.
  if [ -n "${BASE_HEWVIS:-}" ]; then
    cp "$GAME/maps/$SIZE.bsp" "$VISDIR/base.bsp"; cp "$GAME/maps/$SIZE.prt" "$VISDIR/base.prt"
    /usr/bin/time -o "$LOGS/hewvis.base.time" -f "%e %M" "$BASE_HEWVIS" -threads "$ALL" "$VISDIR/base.bsp" \
      > "$LOGS/hewvis.base.log" 2>&1 || { tail -5 "$LOGS/hewvis.base.log"; exit 1; }
    read -r base_wall base_kb < "$LOGS/hewvis.base.time"
    base_row=$(grep -m1 'visible (full)' "$LOGS/hewvis.base.log" | sed -E 's/.*: //')
    new_row=$(figure 'visible \(full\)' '.*: ')
    echo "BASE_HEWVIS on $ALL threads: $base_wall s, peak $(awk -v k="$base_kb" 'BEGIN{printf "%.1f", k/1024}') MB," \
      "clusters visible $base_row; visible pairs here / there:" \
      "$(awk -v a="$new_row" -v b="$base_row" 'BEGIN{printf "%.4f", a/b}'); time there / here:" \
      "$(awk -v a="$base_wall" -v b="$VIS_FULL_ALL" 'BEGIN{printf "%.2f", a/b}')"
  fi
  echo
fi

# The lighter's input: the compiled level with its visibility; with hewvis,
# the rows of its full run above.
if [ "$VIS" = hewvis ] && [ -f "${VISDIR:-}/full.reference.bsp" ]; then
  cp "$VISDIR/full.reference.bsp" "$GAME/maps/$SIZE.bsp"
else
  "${VISTOOL[@]}" "$GAME/maps/$SIZE.bsp" > "$LOGS/vis.log"
fi
cp "$GAME/maps/$SIZE.bsp" "$WORK/input.bsp"

# Every thread count runs GLOW_REPEAT times, the counts taking turns so that a
# change in the machine's load falls on all of them; the table shows the mean
# of each phase. The cores of this machine differ in speed from run to run and
# from core to core, so the one-thread runs are spread over the cores with
# taskset when it is there, and compared with all cores at work their mean is
# the fair baseline.
declare -A T
REF=""
THREAD_SAME=yes
HAVE_TASKSET=no; command -v taskset > /dev/null && HAVE_TASKSET=yes
for r in $(seq "$GLOW_REPEAT"); do
  for n in $THREADS; do
    [ "$n" = all ] && n=$ALL
    cp "$WORK/input.bsp" "$GAME/maps/lit$n.bsp"
    pin=()
    if [ "$n" = 1 ] && [ "$HAVE_TASKSET" = yes ]; then
      pin=(taskset -c $(( (r - 1) * ALL / GLOW_REPEAT )))
    fi
    (cd "$GAME/maps" && "${pin[@]}" "$GLOWBAKE_PHASES" -threads "$n" "lit$n.bsp" > "$LOGS/glowbake_phases.$n.$r.log" 2>&1) || {
      tail -5 "$LOGS/glowbake_phases.$n.$r.log"; exit 1; }
    if [ -z "$REF" ]; then REF=$WORK/lit-reference.bsp; cp "$GAME/maps/lit$n.bsp" "$REF";
    elif ! cmp -s "$REF" "$GAME/maps/lit$n.bsp"; then THREAD_SAME=NO; fi
  done
done
# "key=mean" words over the runs of one thread count.
mean_phases() {
  cat "$LOGS"/glowbake_phases."$1".*.log | grep '^phase ' |
    awk '{s[$2] += $3; c[$2]++} END {
      for (k in s) { m = s[k] / c[k]; if (m == int(m)) printf "%s=%d ", k, m; else printf "%s=%.3f ", k, m } }'
}
for n in $THREADS; do
  [ "$n" = all ] && n=$ALL
  T[$n]=$(mean_phases "$n")
done
cp "$WORK/input.bsp" "$GAME/maps/real.bsp"
(cd "$GAME/maps" && /usr/bin/time -o "$LOGS/glowbake.time" -f "%e %M" "$GLOWBAKE" -threads "$ALL" real.bsp \
  > "$LOGS/glowbake.log" 2>&1)
read -r GLOW_WALL GLOW_KB < "$LOGS/glowbake.time"
SAME_LIT=$(same "$GAME/maps/real.bsp" "$REF")

FIRST=$(echo $THREADS | awk '{print $1}'); [ "$FIRST" = all ] && FIRST=$ALL
F=${T[$FIRST]}
echo "== glowbake, level \"$SIZE\": $(value_of "$F" faces) faces, $(value_of "$F" patches_count) patches," \
  "$(value_of "$F" transfers_count) transfers, visibility \"$VIS\" =="
printf "%-8s %8s %8s %9s %8s %8s %8s %8s %8s\n" threads patches direct transfers bounces compose total peak_MB speedup
for n in $THREADS; do
  [ "$n" = all ] && n=$ALL
  R=${T[$n]}
  printf "%-8s %8s %8s %9s %8s %8s %8s %8s %7.2fx\n" "$n" "$(value_of "$R" patches)" "$(value_of "$R" direct)" \
    "$(value_of "$R" transfers)" "$(value_of "$R" bounces)" "$(value_of "$R" compose)" "$(value_of "$R" total)" \
    "$(value_of "$R" peak_mb)" "$(awk -v a="$(value_of "$F" total)" -v b="$(value_of "$R" total)" 'BEGIN{print a/b}')"
done
if [ "$FIRST" = 1 ] && [ -n "${T[$ALL]:-}" ]; then
  eff() { awk -v a="$(value_of "$F" "$1")" -v b="$(value_of "${T[$ALL]}" "$1")" -v n="$ALL" \
    'BEGIN{ if (b > 0) printf "%.2f", a/(n*b); else print "-" }'; }
  echo "parallel efficiency on $ALL threads (t1 / (n * tn), means of $GLOW_REPEAT runs): direct $(eff direct)," \
    "transfers $(eff transfers), bounces $(eff bounces), composition $(eff compose)"
  busy() { awk -v c="$(value_of "${T[$ALL]}" "$1_cpu")" -v w="$(value_of "${T[$ALL]}" "$1")" -v n="$ALL" \
    'BEGIN{ if (w > 0) printf "%.2f", c/(n*w); else print "-" }'; }
  echo "workers busy on $ALL threads (processor time / (n * wall)): direct $(busy direct)," \
    "transfers $(busy transfers), composition $(busy compose)"
  if [ "$CEILING" = 1 ]; then
    # The machine's own limit: as many unrelated one-thread runs as there are
    # cores, at once. They share nothing but the machine, so what they lose
    # against a lone run is what all cores at work cost any program here.
    for i in $(seq "$ALL"); do cp "$WORK/input.bsp" "$GAME/maps/alone$i.bsp"; done
    for i in $(seq "$ALL"); do
      (cd "$GAME/maps" && "$GLOWBAKE_PHASES" -threads 1 "alone$i.bsp" > "$LOGS/glowbake_phases.crowd.$i.log" 2>&1) &
    done
    wait
    rm -f "$GAME/maps"/alone*.bsp
    CROWD=$(mean_phases crowd)
    crowd() { awk -v a="$(value_of "$F" "$1")" -v b="$(value_of "$CROWD" "$1")" \
      'BEGIN{ if (b > 0) printf "%.2f", a/b; else print "-" }'; }
    echo "machine ceiling ($ALL one-thread runs at once, lone time / crowded time): direct $(crowd direct)," \
      "transfers $(crowd transfers), bounces $(crowd bounces), composition $(crowd compose)"
    # Efficiency against what this machine gives any program on every core:
    # 1.00 means the phase loses nothing to its threads beyond the ceiling.
    printf "%-12s %10s %8s %20s\n" phase efficiency ceiling "efficiency / ceiling"
    for ph in direct transfers bounces compose; do
      printf "%-12s %10s %8s %20s\n" "$ph" "$(eff "$ph")" "$(crowd "$ph")" \
        "$(awk -v e="$(eff "$ph")" -v c="$(crowd "$ph")" 'BEGIN{ if (c > 0) printf "%.2f", e/c; else print "-" }')"
    done
  fi
fi
echo "glowbake itself on $ALL threads: $GLOW_WALL s wall, peak $(awk -v k="$GLOW_KB" 'BEGIN{printf "%.1f", k/1024}') MB;" \
  "same lit level as the phase program: $SAME_LIT; same at every thread count: $THREAD_SAME"
if [ -n "$VIS_FULL_ALL" ]; then
  echo "hewvis full on $ALL threads against glowbake on $ALL threads: $VIS_FULL_ALL s / $GLOW_WALL s =" \
    "$(awk -v a="$VIS_FULL_ALL" -v b="$GLOW_WALL" 'BEGIN{printf "%.2f", a/b}')"
fi
