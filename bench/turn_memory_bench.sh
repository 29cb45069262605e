#!/usr/bin/env bash
# usage: bench/turn_memory_bench.sh <halvora executable> <fake_octoprint executable>
#          <fake agent directory> [baseline halvora executable] [turns, 8]
#
# Starts `halvora server` beside the test tree's fake OctoPrint, its agent the
# fake agent (the directory holding it as `claude`) told to write without end
# on both streams, and posts one Obico alert per turn: each turn is stopped
# at the server's output cap. Prints the server's resident memory idle, after
# each turn and at each turn's peak. Given a baseline executable, runs the
# same against it and prints both side by side.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
fake_octoprint=$(realpath "${2:?the fake_octoprint executable}")
agent_bin=$(realpath "${3:?the directory of the fake agent}")
turns=${5:-8}
labels=("this tree") programs=("$(realpath "${1:?the halvora executable}")")
if [[ -n ${4:-} ]]; then
  labels+=("baseline")
  programs+=("$(realpath "$4")")
fi

kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# The process's children: idle, only the keeper it forks at its start; during
# a turn, the turn's sandbox and agent too.
children() { cat /proc/"$1"/task/*/children 2>/dev/null | tr -s ' \n' ' ' || true; }

work='' peer='' server=''
trap 'stop_printing_server; [[ -z $work ]] || rm -rf "$work"' EXIT

# run_turns <label> <halvora>: one server, its turns; appends to `rows`.
declare -A after peak idle_of
run_turns() {
  local label=$1 halvora=$2
  work=$(mktemp -d)
  mkdir -p "$work/home/.claude"
  printf '@flood\n' > "$work/home/.claude/agent-script"
  # The fake agent reads its script and writes its log in its own directory,
  # which is what a turn's sandbox lets it see.
  PATH="$agent_bin:$PATH" HOME="$work/home" HALVORA_FAKE_AGENT_SCRIPT=agent-script \
    HALVORA_FAKE_AGENT_LOG=agent.jsonl start_printing_server "$halvora" "$fake_octoprint" "$work"
  adopt_active_print
  sleep 2
  idle_of[$label]=$(kib "$server" VmRSS)
  local kept
  kept=$(children "$server")
  local log="$work/home/.claude/agent.jsonl" body n
  body='{"event":{"type":"PrintFailure","is_warning":false,"print_paused":false},'
  body+='"printer":{"id":7,"name":"bench"},"print":{"id":42,"filename":"benchy.gcode",'
  body+='"started_at":"","ended_at":""},"img_url":""}'
  for ((n = 1; n <= turns; n++)); do
    # The peak since this point: the kernel resets VmHWM to the current RSS.
    echo 5 > "/proc/$server/clear_refs"
    curl -sf -o /dev/null -H 'x-halvora-token: bench-secret' -H 'Content-Type: application/json' \
      --data "$body" "http://$address/obico/webhook" ||
      { echo "the webhook refused alert $n" >&2; cat "$work/server" >&2; return 1; }
    local waited=0
    until [[ $(grep -c '"event":"flood"' "$log" 2>/dev/null || true) -ge $n ]]; do
      sleep 0.05
      ((++waited < 1200)) || { echo "turn $n did not start" >&2; cat "$work/server" >&2; return 1; }
    done
    waited=0
    until [[ $(children "$server") == "$kept" ]]; do
      sleep 0.05
      ((++waited < 2400)) || { echo "turn $n did not end" >&2; cat "$work/server" >&2; return 1; }
    done
    # What the server does once the turn ended (its records) is part of it.
    sleep 1
    after[$label,$n]=$(kib "$server" VmRSS)
    peak[$label,$n]=$(kib "$server" VmHWM)
  done
  stop_printing_server
  server='' peer=''
  rm -rf "$work"
  work=''
}

for i in "${!programs[@]}"; do run_turns "${labels[$i]}" "${programs[$i]}"; done

printf '%d endless-output turns, each stopped at the 16 MiB output cap; RSS in MiB\n' "$turns"
printf '%-6s' turn
for label in "${labels[@]}"; do printf ' | %-36s' "$label: after (x idle), peak (+idle)"; done
printf '\n%-6s' idle
for label in "${labels[@]}"; do printf ' | %-36s' "$(mib "${idle_of[$label]}")"; done
printf '\n'
for ((n = 1; n <= turns; n++)); do
  printf '%-6s' "$n"
  for label in "${labels[@]}"; do
    local_idle=${idle_of[$label]}
    printf ' | %-36s' "$(awk -v a="${after[$label,$n]}" -v p="${peak[$label,$n]}" -v i="$local_idle" \
      'BEGIN { printf "%6.1f (%4.2fx), %6.1f (+%5.1f)", a/1024, a/i, p/1024, (p-i)/1024 }')"
  done
  printf '\n'
done
printf 'goal: after each turn at most 1.2x idle; each peak within idle + 48 MiB\n'
