#!/usr/bin/env bash
# usage: bench/did_bench.sh <halvora> <fake_octoprint> <fake_agent> <fake_receiver>
#          [<halvora before>] [rounds] [commands]
#
# What an agent's long account of itself costs the server: the fake agent
# escalates with `commands` distinct command lines in its `did` (200,000
# when left out, about 7 MB), and a JSON target posts to a loopback receiver.
# For each server, one alert's turn on a fresh server; the lines give the
# server's processor time from the alert until 5 s after the first notice
# (user and system, in seconds), how long after the turn's end the notice
# came, how many notices came, and the size of the document. Given a second
# server program (a build of the tree before a change), each round runs it
# first, its line beside the other's; rounds (3 when left out) alternate.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"

fake_octoprint=$(realpath "${2:?the fake_octoprint executable}")
fake_agent=$(realpath "${3:?the fake_agent executable}")
receiver_program=$(realpath "${4:?the fake_receiver executable}")
before=${5:-}
rounds=${6:-3}
commands=${7:-200000}
ticks=$(getconf CLK_TCK)

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# run_one <halvora> <label>: one server, one turn, its notice.
run_one() (
  work=$(mktemp -d)
  peer='' server='' receiver=''
  trap 'stop_printing_server; [[ -n $receiver ]] && kill "$receiver" 2>/dev/null; rm -rf "$work"' EXIT
  trap 'exit 1' INT TERM
  mkdir -p "$work/home/.claude" "$work/bin"
  ln -s "$fake_agent" "$work/bin/claude"
  printf '@did-commands %s\n@summary loose strands beside the part\n@confidence high\n@continue no\n@escalate yes\n' \
    "$commands" > "$work/agent-script"
  "$receiver_program" --log "$work/received.jsonl" > "$work/receiver" &
  receiver=$!
  until [[ -s $work/receiver ]]; do sleep 0.01; done
  export PATH="$work/bin:$PATH" HOME="$work/home" HALVORA_FAKE_AGENT_SCRIPT=$work/agent-script
  extra_toml=$(printf '[[notify]]\nname = "hook"\nurl = "http://%s/hook"\n' "$(head -n1 "$work/receiver")")
  start_printing_server "$(realpath "$1")" "$fake_octoprint" "$work"
  adopt_active_print
  local_cpu=$(cpu_ticks "$server")
  curl -sf -o /dev/null -H 'X-Halvora-Token: bench-secret' -H 'Content-Type: application/json' \
    --data '{"event":{"type":"PrintFailure","is_warning":false,"print_paused":false},"printer":{"id":7,"name":"bench"},"print":{"id":42,"filename":"benchy.gcode","started_at":1740830400,"ended_at":null},"img_url":""}' \
    "http://$address/obico/webhook"
  told() { grep -c 'kind\\":\\"escalation' "$work/received.jsonl" 2>/dev/null || true; }
  for ((tenth = 0; tenth < 6000; tenth++)); do
    [[ $(told) -ge 1 ]] && break
    sleep 0.05
  done
  arrived=$(date +%s.%N)
  [[ $(told) -ge 1 ]] || { echo "$2: no notice within 300 s; the server wrote:" >&2; tail -n 20 "$work/server" >&2; return 1; }
  ended=$(curl -sf -H "Authorization: Bearer $credential" "http://$address/v1/turns?limit=1" |
    sed -n 's/.*"ended_at":"\([^"]*\)".*/\1/p' | head -n1)
  sleep 5
  spent=$(( $(cpu_ticks "$server") - local_cpu ))
  size=$(grep 'kind\\":\\"escalation' "$work/received.jsonl" | head -n1 | sed 's/.*"body":"//' | wc -c)
  late=$(awk -v a="$arrived" -v e="$(date -d "$ended" +%s.%N)" 'BEGIN { printf "%.2f", a - e }')
  printf '%-6s server cpu %7.2f s   notice %6s s after the turn ended   notices %s   document %s bytes\n' \
    "$2" "$(awk -v t="$spent" -v k="$ticks" 'BEGIN { print t / k }')" "$late" "$(told)" "$size"
)

echo "== $commands distinct commands in the agent's did"
for ((round = 1; round <= rounds; round++)); do
  echo "-- round $round"
  [[ -z $before ]] || run_one "$before" before
  run_one "$1" after
done
