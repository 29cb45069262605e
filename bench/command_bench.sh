#!/usr/bin/env bash
# usage: bench/command_bench.sh <halvora executable> <fake_octoprint executable>
#
# The command's own cost, side by side with a baseline in one run each:
# `halvora --version` and every client command's start against /bin/true,
# and `halvora prints` against curl making the same request to a running
# `halvora server`. The server is started here on a loopback port, its
# printer the test tree's fake OctoPrint printing a file, and both clients
# present the operator credential.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
halvora=$(realpath "${1:?the halvora executable}")
fake_octoprint=$(realpath "${2:?the fake_octoprint executable}")

# Every client command's start, and the server program's, beside /bin/true:
# started in turn, a run of each after another, so that the machine's drift
# falls on all alike (`alternate`, built beside the benchmarks). Each client
# command is its help's example, run without a server named (an empty home,
# no HALVORA_SERVER): it reads its command line and its settings, and ends
# before any request, with status 4. Thousands of runs each: a start-up is a
# few milliseconds, and the machine's own noise is a few tenths of one.
alternate=$(dirname "$halvora")/../bench/alternate
empty_home=$(mktemp -d)
commands=("$halvora --version" "$(dirname "$halvora")/halvora-server --version")
while read -r name; do
  example=$("$halvora" "$name" --help | sed -n '/^Example:/{n;s/^  halvora //p;q}')
  commands+=("$halvora $example")
done < <("$halvora" --help | sed -n 's/^  halvora \([a-z-]*\).*/\1/p' |
         grep -vx -e server -e sign-in -e credential | sort -u)
env -u HALVORA_SERVER HOME="$empty_home" XDG_CONFIG_HOME="$empty_home" \
  "$alternate" "${HALVORA_START_RUNS:-2000}" "${commands[@]}" /bin/true
rm -rf "$empty_home"

work=$(mktemp -d)
peer='' server=''
trap 'stop_printing_server; rm -rf "$work"' EXIT
start_printing_server "$halvora" "$fake_octoprint" "$work"

# The first listing adopts the printing job; the runs after it read.
export HALVORA_SERVER=http://$address HALVORA_CREDENTIAL=$credential
"$halvora" prints > /dev/null
hyperfine --warmup 10 -N \
  "$halvora prints" \
  "curl -sf -H 'Accept: application/json' -H 'Authorization: Bearer $credential' http://$address/v1/prints"
