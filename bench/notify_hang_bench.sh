#!/usr/bin/env bash
# usage: bench/notify_hang_bench.sh <halvora executable> <fake_octoprint executable>
#          <paced_load executable> <fake_receiver executable> [rounds]
#
# The paced load of bench/paced_load_bench.sh, alternately with no
# notification target and with two that hang (an address whose receiver
# holds every request for a minute, and a program that never ends), for the
# rounds given (3 when left out), each run on a fresh server. Every alert's
# turn fails (no agent tool is installed): the notifier reads each failure,
# queues the first for both targets and counts the rest (the same cause
# within the hour), and both targets keep failing and being retried while
# the load runs. The answer times of the webhook and of the actions should
# not differ between the runs.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
halvora=${1:?the halvora executable}
octoprint=${2:?the fake_octoprint executable}
load=${3:?the paced_load executable}
receiver_program=$(realpath "${4:?the fake_receiver executable}")
rounds=${5:-3}

receiver_dir=$(mktemp -d)
"$receiver_program" > "$receiver_dir/address" &
receiver=$!
trap 'kill "$receiver" 2>/dev/null; rm -rf "$receiver_dir"' EXIT
until [[ -s $receiver_dir/address ]]; do sleep 0.01; done
receiver_address=$(head -n1 "$receiver_dir/address")
curl -sf -X POST -H 'Content-Type: application/json' \
  -d '{"delay_ms": 60000, "count": 1000000}' "http://$receiver_address/_fake/fail" > /dev/null
hanging=$(printf '[[notify]]\nname = "held"\nurl = "http://%s/hook"\n[[notify]]\nname = "stuck"\ncommand = ["sleep", "3600"]\n' "$receiver_address")

for ((round = 1; round <= rounds; round++)); do
  echo "== round $round: without notification targets"
  ( extra_toml='' run_load "$halvora" "$octoprint" "$load" )
  echo "== round $round: with a receiver that holds every post for a minute and a program that never ends"
  ( extra_toml=$hanging run_load "$halvora" "$octoprint" "$load" )
done
