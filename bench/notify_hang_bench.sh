#!/usr/bin/env bash
# usage: bench/notify_hang_bench.sh <halvora executable> <fake_octoprint executable>
#          <paced_load executable> <fake_receiver executable>
#
# The paced load of bench/paced_load_bench.sh twice: once with no
# notification target, once with two that hang (an address whose receiver
# holds every request for a minute, and a program that never ends). Every
# alert's turn fails (no agent tool is installed), so each is a notice for
# both targets. The answer times of the webhook and of the actions should
# not differ between the runs.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
halvora=${1:?the halvora executable}
octoprint=${2:?the fake_octoprint executable}
load=${3:?the paced_load executable}
receiver_program=$(realpath "${4:?the fake_receiver executable}")

echo "== without notification targets"
run_load "$halvora" "$octoprint" "$load"
trap - EXIT
stop_printing_server
rm -rf "$work"

receiver_dir=$(mktemp -d)
"$receiver_program" > "$receiver_dir/address" &
receiver=$!
trap 'kill "$receiver" 2>/dev/null; rm -rf "$receiver_dir"' EXIT
until [[ -s $receiver_dir/address ]]; do sleep 0.01; done
receiver_address=$(head -n1 "$receiver_dir/address")
curl -sf -X POST -H 'Content-Type: application/json' \
  -d '{"delay_ms": 60000, "count": 1000000}' "http://$receiver_address/_fake/fail" > /dev/null

echo "== with a receiver that holds every post for a minute and a program that never ends"
extra_toml=$(printf '[[notify]]\nname = "held"\nurl = "http://%s/hook"\n[[notify]]\nname = "stuck"\ncommand = ["sleep", "3600"]\n' "$receiver_address")
export extra_toml
( run_load "$halvora" "$octoprint" "$load" )
