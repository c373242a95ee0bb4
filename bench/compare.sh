# What the benchmark scripts share, sourced after they set $here (the bench
# directory), $work (where the tools and corpora go) and $runs.

# build_tools [TOOL...]: builds the helper tools (default make_corpus and
# measure) when they are missing or older than their source.
build_tools() {
  local tool tools=("$@")
  [ $# -eq 0 ] && tools=(make_corpus measure)
  for tool in "${tools[@]}"; do
    if [ ! -x "$work/$tool" ] || [ "$here/$tool.cpp" -nt "$work/$tool" ]; then
      g++ -O2 -std=c++20 -o "$work/$tool" "$here/$tool.cpp"
    fi
  done
}

describe_corpus() {
  echo "corpus: $corpus ($(du -sb "$corpus" | cut -f1) bytes, $(find "$corpus" -type f | wc -l) files," \
    "$(find "$corpus" -type d | wc -l) directories, $(find "$corpus" -type l | wc -l) links), cpus: $(nproc)"
}

# prepare_corpus SCALE_PERCENT: writes the generated corpus of that scale
# once, and sets $corpus to it.
prepare_corpus() {
  build_tools
  corpus="$work/corpus-$1"
  if [ ! -d "$corpus" ]; then
    "$work/make_corpus" "$corpus.tmp" "$1"
    mv "$corpus.tmp" "$corpus"
  fi
  describe_corpus
}

# copy_real_tree DIRECTORY: copies /usr/include and /usr/share/doc, as they
# are on this machine, into DIRECTORY/include and DIRECTORY/doc. Absolute
# links are dropped: they point outside the tree, which a pack refuses.
copy_real_tree() {
  mkdir -p "$1"
  cp -a /usr/include "$1/include"
  cp -a /usr/share/doc "$1/doc"
  find "$1" -type l -lname '/*' -delete
}

# prepare_real_corpus: copies the real tree once and sets $corpus to it.
prepare_real_corpus() {
  build_tools
  corpus="$work/corpus-real"
  if [ ! -d "$corpus" ]; then
    rm -rf "$corpus.tmp"
    copy_real_tree "$corpus.tmp"
    mv "$corpus.tmp" "$corpus"
  fi
  describe_corpus
}

# wanted NAME: true when $VEX_BENCH_ONLY is unset or names NAME.
wanted() {
  [ -z "${VEX_BENCH_ONLY:-}" ] && return 0
  [[ " $VEX_BENCH_ONLY " == *" $1 "* ]]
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

# The one-minute load average.
load_now() { cut -d' ' -f1 /proc/loadavg; }

# compare NAME VEX_PREPARE VEX_COMMAND PEER_PREPARE PEER_COMMAND: $runs runs
# of each, alternating, so that both see the same load on a shared machine;
# prints one row with the medians, the ratio vex/peer of the median walls,
# and the load average before and after. Skipped unless wanted.
compare() {
  wanted "$1" || return 0
  local name=$1 vexRuns=() peerRuns=() line vexFailed=0 loadBefore
  loadBefore=$(load_now)
  for _ in $(seq "$runs"); do
    # A command that failed once is not run again.
    if [ "$vexFailed" = 0 ]; then
      line=$(timed "$2" "$3")
      if [ -n "$line" ]; then vexRuns+=("$line"); else vexFailed=1; fi
    fi
    line=$(timed "$4" "$5")
    [ -n "$line" ] && peerRuns+=("$line")
  done
  row "$name" "$(summary "${vexRuns[@]}")" "$(summary "${peerRuns[@]}")" "$loadBefore-$(load_now)"
}

row() {
  local name=$1 vexm=$2 peerm=$3 load=$4
  read -r vw vc vm vlo vhi <<<"$vexm"
  read -r pw pc pm plo phi <<<"$peerm"
  awk -v n="$name" -v vw="$vw" -v vc="$vc" -v vm="$vm" -v pw="$pw" -v pc="$pc" -v pm="$pm" \
      -v vlo="$vlo" -v vhi="$vhi" -v plo="$plo" -v phi="$phi" -v load="$load" 'BEGIN {
    r = (pw > 0) ? vw / pw : 0
    printf "%-10s vex %6.3fs [%.3f-%.3f] cpu %6.2fs rss %5.0f MiB | peer %6.3fs [%.3f-%.3f] cpu %6.2fs rss %5.0f MiB | wall ratio %.3f | load %s\n",
      n, vw, vlo, vhi, vc, vm / 1024, pw, plo, phi, pc, pm / 1024, r, load }'
}
