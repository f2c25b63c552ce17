#!/usr/bin/env bash
# System calls, context switches and CPU time per GB for each process of one bulk download through
# our proxy: the viewer (proxy_bench itself), orvik-host, nginx and curl. Counts, unlike MB/s, hold
# on a busy machine. Needs perf and the rights to attach to those processes (root).
#
#   bench/cost_per_gb.sh [BUILD_DIR] [MIB]        (defaults: build, 1024)
#
# proxy_bench runs `--only ours --bulk-only 1` with 2 runs; perf attaches to every process when the
# second run's curl appears and counts until that curl exits (the first run warms up).
set -euo pipefail
build=${1:-build}
mib=${2:-1024}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/bench/proxy_bench" --only ours --bulk-only 1 --bulk-mib "$mib" --runs 2 >"$out/bench.out" 2>"$out/bench.err" &
bench=$!
until grep -q 'bulk via ours (run 2)' "$out/bench.err" 2>/dev/null; do
  kill -0 "$bench" 2>/dev/null || { cat "$out/bench.err" >&2; exit 1; }
  sleep 0.01
done
curl_pid=""
until [ -n "$curl_pid" ]; do curl_pid=$(pgrep -n -x curl -P "$bench" || true); done
host_pid=$(pgrep -x orvik-host -P "$bench" | head -1)
nginx_pids=$(pgrep -x nginx | tr '\n' ' ')
declare -A who=([viewer]=$bench [orvik-host]=$host_pid [curl]=$curl_pid)
i=0
for p in $nginx_pids; do who[nginx$i]=$p; i=$((i + 1)); done
for name in "${!who[@]}"; do
  perf stat -x, -e raw_syscalls:sys_enter,context-switches,task-clock -p "${who[$name]}" \
    -o "$out/$name.perf" -- tail --pid="$curl_pid" -f /dev/null &
done
wait "$bench" || true
sleep 0.2
gb=$(awk -v m="$mib" 'BEGIN { printf "%.4f", m * 1048576 / 1e9 }')
printf '%-12s %14s %14s %12s   (%s MiB = %s GB)\n' process 'syscalls/GB' 'cswitch/GB' 'cpu s/GB' "$mib" "$gb"
for name in viewer orvik-host curl $(printf '%s\n' "${!who[@]}" | grep '^nginx' | sort); do
  f="$out/$name.perf"
  [ -f "$f" ] || continue
  awk -F, -v gb="$gb" -v name="$name" '
    $3 == "raw_syscalls:sys_enter" { sc = $1 }
    $3 == "context-switches" { cs = $1 }
    $3 == "task-clock" { cpu = $1 / 1000 }
    END { if (sc + cs + cpu > 0) printf "%-12s %14.0f %14.0f %12.3f\n", name, sc / gb, cs / gb, cpu / gb }' "$f"
done
grep -A3 'bulk download' "$out/bench.out" | head -2
grep 'min-max' "$out/bench.out" || true
