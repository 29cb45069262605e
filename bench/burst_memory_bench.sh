#!/usr/bin/env bash
# usage: bench/burst_memory_bench.sh <halvora executable> <fake_octoprint executable>
#          <request_load executable> <fill_state executable> [baseline halvora executable]
#          [events, 1000000] [requests, 1280] [history size, 1000] [rounds kept, 2]
#
# Fills a state directory with a million events once, then starts `halvora
# server` on a copy of it beside the test tree's fake OctoPrint and sends a
# burst of requests for the printer's history of 1,000 events: the server's
# resident memory idle, at the peak and each second for ten seconds after.
# Then, on a fresh server and copy again, a client that keeps its
# connections: 64 of them from 4 threads, asking in turn, open through
# rounds of bursts of histories and of small reads (request_load --kept).
# Given a baseline executable, runs the same against it on its own copy, and
# prints both side by side. A baseline of an older schema is given its own
# state, filled by its own tree's fill_state (BASELINE_FILL): this tree's
# server would migrate a copy of it, but the migration leaves the statistics
# the fill took without its new indexes', and the planner astray.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
fake_octoprint=$(realpath "${2:?the fake_octoprint executable}")
load=$(realpath "${3:?the request_load executable}")
fill=$(realpath "${4:?the fill_state executable}")
labels=("this tree") programs=("$(realpath "${1:?the halvora executable}")")
if [[ -n ${5:-} ]]; then
  labels+=("baseline")
  programs+=("$(realpath "$5")")
fi

filled=$(mktemp -d) work='' peer='' server=''
trap 'stop_printing_server; rm -rf "$filled" ${work:+"$work"}' EXIT
"$fill" "$filled/this" "${6:-1000000}"
if [[ -n ${BASELINE_FILL:-} && ${#programs[@]} -gt 1 ]]; then
  "$(realpath "$BASELINE_FILL")" "$filled/baseline" "${6:-1000000}"
else
  ln -s this "$filled/baseline"
fi
states=("this" "baseline")

declare -A summary kept
for i in "${!programs[@]}"; do
  label=${labels[$i]}
  work=$(mktemp -d)
  cp -a "$filled/${states[$i]}/." "$work/state"
  start_printing_server "${programs[$i]}" "$fake_octoprint" "$work"
  adopt_active_print
  # Let the start settle before the idle figures are read.
  sleep 2
  echo "== $label"
  "$load" "$address" "$server" "$credential" "$print_id" "${7:-1280}" 64 "${8:-1000}" |
    tee "$work/load"
  summary[$label]=$(grep -e '^server idle' -e 'at the peak' -e '10 s after' "$work/load" |
    sed 's/^ *//' | paste -sd ';' -)
  stop_printing_server
  server='' peer=''
  rm -rf "$work"
  work=''

  work=$(mktemp -d)
  cp -a "$filled/${states[$i]}/." "$work/state"
  start_printing_server "${programs[$i]}" "$fake_octoprint" "$work"
  adopt_active_print
  sleep 2
  echo "== $label, connections kept"
  "$load" "$address" "$server" "$credential" "$print_id" --kept "${9:-2}" "${8:-1000}" |
    tee "$work/load"
  kept[$label]=$(grep -e '^  10 s after' "$work/load" | sed 's/^ *10 s after: //; s/ the idle.*//' |
    paste -sd ' ' -)
  stop_printing_server
  server='' peer=''
  rm -rf "$work"
  work=''
done

echo "== side by side"
for label in "${labels[@]}"; do printf '%-10s %s\n' "$label:" "${summary[$label]}"; done
echo "10 s after each burst on kept connections (goal: at most 1.2x the idle RSS)"
for label in "${labels[@]}"; do printf '%-10s %s\n' "$label:" "${kept[$label]}"; done
