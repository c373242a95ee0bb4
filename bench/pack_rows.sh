# What the scripts that pack one tree with vex and with the strongest other
# archivers share (bench/spool_pack, bench/large_pack). Sourced after
# compare.sh, once $work (tools and archives), $vex (the program) and $tree
# (the tree to pack) are set. Each row is one run, printed as a table row.

# The memory limit vex runs under (its default, 1 GiB) in KiB, against which
# the peak resident memory of every vex command is checked.
vex_limit_kib=1048576

# use_private_spool: gives vex an empty spool directory of its own, so that
# what a command leaves behind can be seen.
use_private_spool() {
  spool="$work/spool"
  rm -rf "$spool"
  mkdir -p "$spool"
  export VEX_SPOOL_DIR="$spool"
}

spool_check() {
  if [ -n "$(ls -A "$spool")" ]; then echo "SPOOL NOT EMPTY after $1: $(ls -A "$spool" | tr '\n' ' ')"; fi
}

# ensure_tool COMMAND PACKAGE: installs the Debian package when the command
# is missing.
ensure_tool() {
  command -v "$1" >/dev/null && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "$2" >/dev/null
}

load_now() { cut -d' ' -f1 /proc/loadavg; }

pack_table_header() {
  echo "| pack | bytes | wall s | cpu s | peak rss KiB | load before/after |"
  echo "|---|---:|---:|---:|---:|---|"
}

# pack_row NAME FILE COMMAND...: runs the command once under bench/measure
# and prints its row: the size of FILE, wall and cpu time, peak memory and
# the load average before and after. Sets $row_rss (KiB; 0 on failure).
pack_row() {
  local name=$1 file=$2
  shift 2
  rm -f "$file"
  local line before wall cpu
  before=$(load_now)
  row_rss=0
  if ! line=$("$work/measure" "$@"); then
    echo "| $name | FAILED | | | | $before/$(load_now) |"
    return 1
  fi
  read -r wall cpu row_rss <<<"$line"
  printf '| %s | %d | %.2f | %.2f | %d | %s/%s |\n' "$name" "$(stat -c %s "$file")" "$wall" "$cpu" "$row_rss" \
    "$before" "$(load_now)"
}

# within_limit: whether the last measured peak memory is within vex's
# memory limit, as words for a report line.
within_limit() {
  if [ "$row_rss" -le "$vex_limit_kib" ]; then echo "peak rss $row_rss KiB, within 1 GiB"
  else echo "PEAK RSS $row_rss KiB ABOVE 1 GiB"; fi
}

# vex_step WHAT COMMAND...: one measured vex command after the pack (list,
# test or unpack): its outcome, times and peak memory; then the spool is
# checked empty.
vex_step() {
  local what=$1 line wall cpu
  shift
  row_rss=0
  if line=$("$work/measure" "$@"); then
    read -r wall cpu row_rss <<<"$line"
    printf '  %s: ok, wall %.2f s, cpu %.2f s, %s\n' "$what" "$wall" "$cpu" "$(within_limit)"
  else
    echo "  $what: FAILED"
  fi
  spool_check "$what"
}

# describe_payload ARCHIVE: what the archive stores and, for a solid zstd
# or xz payload, the frame's own account of itself (zstd's window size
# tells its level apart: 2 MiB at 3, 4 MiB at 9, 8 MiB at 19 for inputs
# this large; the decoded size tells the data stream from the entry stream).
describe_payload() {
  local archive=$1 facts payload
  facts=$("$vex" inspect "$archive")
  echo "  $(grep -E '^(storage|chunks|modes|stored_payload_bytes|manifest_and_footer_bytes):' <<<"$facts" |
    tr '\n' ' ')"
  grep -q '^storage: solid' <<<"$facts" || return 0
  payload=$(sed -n 's/^stored_payload_bytes: //p' <<<"$facts")
  # The payload follows the archive's 8-byte header.
  tail -c +9 "$archive" | head -c "$payload" >"$work/payload"
  if grep -q ZSTD <<<"$facts"; then
    zstd -lv "$work/payload" 2>&1 | grep -E 'Window Size|Decompressed Size' | sed 's/^/  zstd frame: /'
  elif grep -q XZ <<<"$facts"; then
    xz -lvv "$work/payload" 2>&1 | grep -E 'Uncompressed size|Memory needed|Sizes in headers' | sed 's/^ */  xz stream: /'
  fi
  rm -f "$work/payload"
}

# vex_pack_row OBJECTIVE ARCHIVE: packs the tree with the objective, then
# lists, tests and unpacks the archive and compares the unpacked tree with
# the source. The table row comes first; the checks follow on their own
# lines, prefixed with the row's name.
vex_pack_row() {
  local objective=$1 archive=$2 out="$work/unpacked" report="$work/pack-$1.json"
  pack_row "vex pack --objective $objective" "$archive" \
    bash -c "exec '$vex' pack '$tree' '$archive' --objective $objective --json > '$report'" || return 0
  echo "vex $objective:"
  echo "  pack: $(within_limit), governed memory peak $(sed -n 's/.*"governed_memory_peak_bytes": \([0-9]*\).*/\1/p' \
    "$report") of $(sed -n 's/.*"memory_limit_bytes": \([0-9]*\).*/\1/p' "$report") bytes, planned spool peak \
$(sed -n 's/.*"planned_spool_peak_bytes": \([0-9]*\).*/\1/p' "$report") bytes"
  spool_check pack
  describe_payload "$archive"
  vex_step list "$vex" list "$archive"
  vex_step test "$vex" test "$archive"
  rm -rf "$out"
  vex_step unpack "$vex" unpack "$archive" "$out"
  if diff -r --no-dereference "$tree" "$out/$(basename "$tree")" >/dev/null; then echo "  unpacked tree: identical"
  else echo "  UNPACKED TREE DIFFERS"; fi
  rm -rf "$out" "$report"
}

# The peers, each a row of its own under a name VEX_BENCH_ONLY can pick.
# PREFIX names their archives in $work.
peer_rows() {
  local prefix=$1 parent name
  parent=$(dirname "$tree")
  name=$(basename "$tree")
  # -snl stores links as links: some of the tree's relative links dangle.
  if wanted 7zz; then
    ensure_tool 7zz 7zip
    pack_row "7zz a -snl -mx=9" "$work/$prefix.7z" 7zz a -bd -snl -mx=9 "$work/$prefix.7z" "$tree" || true
  fi
  if wanted xz; then
    pack_row "tar \\| xz -9e -T0" "$work/$prefix.tar.xz" \
      bash -c "tar -cf - -C '$parent' '$name' | xz -9e -T0 > '$work/$prefix.tar.xz'" || true
  fi
  local method
  for method in 4 5; do
    if wanted zpaq-m$method; then
      ensure_tool zpaq zpaq
      pack_row "zpaq a -m$method" "$work/$prefix-m$method.zpaq" zpaq a "$work/$prefix-m$method.zpaq" "$tree" \
        -m$method || true
    fi
  done
  # lrzip reads a file: its long-range pass needs the whole tar, not a pipe.
  local variant flag
  for variant in lrzip lrzip-z; do
    wanted "$variant" || continue
    ensure_tool lrzip lrzip
    flag=""
    [ "$variant" = lrzip-z ] && flag=-z
    pack_row "tar \\| lrzip${flag:+ $flag}" "$work/$prefix-$variant.tar.lrz" bash -c "tar -cf '$work/$prefix.tar' -C '$parent' \
'$name' && lrzip -q $flag -f -o '$work/$prefix-$variant.tar.lrz' '$work/$prefix.tar'; rc=\$?; rm -f '$work/$prefix.tar'; \
exit \$rc" || true
  done
}
