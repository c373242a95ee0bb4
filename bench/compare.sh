# What the benchmark scripts share, sourced after they set $here (the bench
# directory), $work (where the tools and corpora go) and $runs.

# prepare_corpus SCALE_PERCENT: builds the helper tools when they are missing
# or older than their source, writes the corpus of that scale once, and sets
# $corpus to it.
prepare_corpus() {
  local tool
  for tool in make_corpus measure; do
    if [ ! -x "$work/$tool" ] || [ "$here/$tool.cpp" -nt "$work/$tool" ]; then
      g++ -O2 -std=c++20 -o "$work/$tool" "$here/$tool.cpp"
    fi
  done
  corpus="$work/corpus-$1"
  if [ ! -d "$corpus" ]; then
    "$work/make_corpus" "$corpus.tmp" "$1"
    mv "$corpus.tmp" "$corpus"
  fi
  echo "corpus: $corpus ($(du -sb "$corpus" | cut -f1) bytes, $(find "$corpus" -type f | wc -l) files), cpus: $(nproc)"
}

# timed PREPARE COMMAND: one run after PREPARE; prints "wall cpu rss_kb", or
# reports the failure and prints nothing.
timed() {
  eval "$1"
  # A pipeline needs a shell, whose start (a few milliseconds) then counts
  # against the peer; a single command runs straight.
  local command=$2
  [[ "$command" == *"|"* ]] && command="bash -c $(printf '%q' "$command")"
  if ! eval "'$work/measure' $command" >"$work/time.out"; then
    echo "FAILED: $2" >&2
    return
  fi
  cat "$work/time.out"
}

# summary RUNS...: the median wall with the CPU and peak memory of that run,
# and the fastest and slowest walls: "wall cpu rss_kb min max".
summary() {
  if [ $# -eq 0 ]; then echo "0 0 0 0 0"; return; fi
  local sorted
  sorted=$(printf '%s\n' "$@" | sort -n)
  local low high
  low=$(head -n 1 <<<"$sorted" | cut -d' ' -f1)
  high=$(tail -n 1 <<<"$sorted" | cut -d' ' -f1)
  sed -n "$(( ($# + 1) / 2 ))p" <<<"$sorted" | awk -v low="$low" -v high="$high" '{ print $1, $2, $3, low, high }'
}

# compare NAME VEX_PREPARE VEX_COMMAND PEER_PREPARE PEER_COMMAND: $runs runs
# of each, alternating, so that both see the same load on a shared machine;
# prints one row with the medians and the ratio vex/peer of the median walls.
compare() {
  local name=$1 vexRuns=() peerRuns=() line vexFailed=0
  for _ in $(seq "$runs"); do
    # A command that failed once is not run again.
    if [ "$vexFailed" = 0 ]; then
      line=$(timed "$2" "$3")
      if [ -n "$line" ]; then vexRuns+=("$line"); else vexFailed=1; fi
    fi
    line=$(timed "$4" "$5")
    [ -n "$line" ] && peerRuns+=("$line")
  done
  row "$name" "$(summary "${vexRuns[@]}")" "$(summary "${peerRuns[@]}")"
}

row() {
  local name=$1 vexm=$2 peerm=$3
  read -r vw vc vm vlo vhi <<<"$vexm"
  read -r pw pc pm plo phi <<<"$peerm"
  awk -v n="$name" -v vw="$vw" -v vc="$vc" -v vm="$vm" -v pw="$pw" -v pc="$pc" -v pm="$pm" \
      -v vlo="$vlo" -v vhi="$vhi" -v plo="$plo" -v phi="$phi" 'BEGIN {
    r = (pw > 0) ? vw / pw : 0
    printf "%-8s vex %6.3fs [%.3f-%.3f] cpu %6.2fs rss %5.0f MiB | peer %6.3fs [%.3f-%.3f] cpu %6.2fs rss %5.0f MiB | wall ratio %.3f\n",
      n, vw, vlo, vhi, vc, vm / 1024, pw, plo, phi, pc, pm / 1024, r }'
}
