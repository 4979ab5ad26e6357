# Shared by the benchmark scripts: builds the driver and times commands.
# Sourced, not run.

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench_build="${BENCH_BUILD_DIR:-$bench_root/build-bench}"
bench_driver="$bench_build/archive_bench"
runs="${RUNS:-5}"

build_driver() {
  cmake -S "$bench_root/bench" -B "$bench_build" -G Ninja >/dev/null
  cmake --build "$bench_build" >/dev/null
}

# A scratch directory, in memory when /dev/shm has room, so that the disk
# does not decide the figures.
scratch_dir() {
  local base=/dev/shm
  if [ ! -d "$base" ] || [ "$(df --output=avail -k "$base" | tail -1)" -lt $((6 * 1024 * 1024)) ]; then
    base="${TMPDIR:-/tmp}"
  fi
  mktemp -d "$base/pellmora-bench-XXXXXX"
}

now_ns() { date +%s%N; }

# best_seconds PREPARE COMMAND...: the shortest of $runs runs of COMMAND, each
# after PREPARE (untimed), in seconds.
best_seconds() {
  local prepare="$1"
  shift
  local best="" start end t
  for ((i = 0; i < runs; i++)); do
    eval "$prepare"
    start=$(now_ns)
    "$@" >/dev/null
    end=$(now_ns)
    t=$((end - start))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.4f", ns / 1e9 }'
}

# mbps BYTES SECONDS
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1e6 / s }'; }
# ratio A_SECONDS B_SECONDS: how many times faster A is than B
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
