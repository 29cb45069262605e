#!/usr/bin/env bash
# usage: bench/server_start_bench.sh <halvora executable> <fake_octoprint executable>
#
# The time from exec to "halvora is serving on", in one hyperfine run: a
# start on a fresh state directory (the store's first open and its
# migrations), a start on a store already migrated, and `halvora --version`
# as the baseline of a bare exec. The printer is the test tree's fake
# OctoPrint, started once.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
halvora=$(realpath "${1:?the halvora executable}")
fake_octoprint=$(realpath "${2:?the fake_octoprint executable}")

work=$(mktemp -d)
trap 'kill "$peer" 2>/dev/null || true; rm -rf "$work"' EXIT
"$fake_octoprint" --api-key bench-key --log "$work/requests" > "$work/peer" &
peer=$!
until [[ -s $work/peer ]]; do sleep 0.01; done
printer=$(head -n1 "$work/peer")

printf 'Watch the print.\n' > "$work/SKILL.md"
write_server_config "$work/fresh.toml" "$work/fresh" "$printer" "$work/SKILL.md"
write_server_config "$work/warm.toml" "$work/warm" "$printer" "$work/SKILL.md"

# One start: exec, wait for the serving line, stop.
cat > "$work/start.sh" <<'SH'
#!/usr/bin/env bash
set -euo pipefail
fifo=$(mktemp -u); mkfifo "$fifo"
"$1" server --config "$2" 2> "$fifo" &
server=$!
grep -m1 -q "halvora is serving on" < "$fifo"
kill -TERM "$server"; wait "$server"; rm -f "$fifo"
SH
chmod +x "$work/start.sh"
"$work/start.sh" "$halvora" "$work/warm.toml"  # migrate once

hyperfine --warmup 3 -N \
  --prepare "rm -rf $work/fresh" \
  -n "first start (store created and migrated)" "$work/start.sh $halvora $work/fresh.toml" \
  -n "start on a migrated store" "$work/start.sh $halvora $work/warm.toml" \
  -n "halvora --version" "$halvora --version"
