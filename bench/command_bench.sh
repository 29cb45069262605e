#!/usr/bin/env bash
# usage: bench/command_bench.sh <halvora executable> <fake_octoprint executable>
#
# The command's own cost, side by side with a baseline in one hyperfine run
# each: `halvora --version` against /bin/true, and `halvora prints` against
# curl making the same request to a running `halvora server`. The server is
# started here on a loopback port, its printer the test tree's fake
# OctoPrint printing a file, and both clients present the operator credential.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
halvora=$(realpath "${1:?the halvora executable}")
fake_octoprint=$(realpath "${2:?the fake_octoprint executable}")

# Thousands of runs each: a start-up is a few milliseconds, and the
# machine's own noise is a few tenths of one.
hyperfine --warmup 100 --runs 2000 -N "$halvora --version" /bin/true

work=$(mktemp -d)
peer='' server=''
cleanup() {
  [[ -n $server ]] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [[ -n $peer ]] && kill "$peer" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$fake_octoprint" --api-key bench-key --printing benchy.gcode > "$work/peer" &
peer=$!
until [[ -s $work/peer ]]; do sleep 0.01; done
printer=$(head -n1 "$work/peer")

credential=bench-operator-credential
verifier=sha256:$(printf '%s' "$credential" | sha256sum | cut -d' ' -f1)
printf 'Watch the print.\n' > "$work/SKILL.md"
write_server_config "$work/config.toml" "$work/state" "$printer" "$work/SKILL.md" \
  "$(printf '[api]\ncredential_verifier = "%s"' "$verifier")"

"$halvora" server --config "$work/config.toml" 2> "$work/server" &
server=$!
until grep -q "halvora is serving on" "$work/server"; do
  kill -0 "$server" 2>/dev/null || { cat "$work/server" >&2; exit 1; }
  sleep 0.01
done
address=$(sed -n 's/.*halvora is serving on \([^ ]*\).*/\1/p' "$work/server" | head -n1)

# The first listing adopts the printing job; the runs after it read.
export HALVORA_SERVER=http://$address HALVORA_CREDENTIAL=$credential
"$halvora" prints > /dev/null
hyperfine --warmup 10 -N \
  "$halvora prints" \
  "curl -sf -H 'Accept: application/json' -H 'Authorization: Bearer $credential' http://$address/v1/prints"
