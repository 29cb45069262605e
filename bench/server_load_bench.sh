#!/usr/bin/env bash
# usage: bench/server_load_bench.sh <halvora executable> <fake_octoprint executable>
#          <request_load executable> <fill_state executable> [events] [requests] [connections]
#
# Fills a state directory with a million events (or as many as given), then
# starts `halvora server` on it on a loopback port, its printer the test tree's
# fake OctoPrint printing a file, adopts the print, and runs the load
# program against it: the server's memory and threads idle, under a burst of
# small requests and after it, and its processor time per request beside a
# trivial server's.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
halvora=$(realpath "${1:?the halvora executable}")
fake_octoprint=$(realpath "${2:?the fake_octoprint executable}")
load=$(realpath "${3:?the request_load executable}")
fill=$(realpath "${4:?the fill_state executable}")

work=$(mktemp -d)
peer='' server=''
trap 'stop_printing_server; rm -rf "$work"' EXIT
"$fill" "$work/state" "${5:-1000000}"
start_printing_server "$halvora" "$fake_octoprint" "$work"

adopt_active_print
# Let the start settle before the idle figures are read.
sleep 2
"$load" "$address" "$server" "$credential" "$print_id" "${6:-134000}" "${7:-64}"
