#!/usr/bin/env bash
# usage: bench/camera_readers_bench.sh <halvora> <fake_octoprint> <camera_readers_load> [<halvora before>]
# READERS and ROUNDS, when set, give the load program its readers (600) and
# alerts (48).
#
# Starts `halvora server` as bench/shares_bench.sh does (its printer the fake
# OctoPrint printing a file, a limit of 1,024 descriptors, its camera a
# loopback listener that takes connections and never answers), and runs the
# load program against it: Obico's alerts idle, then while 600 camera reads
# wait or are refused. Given a second server program (a build of the tree
# before a change), the same run against it goes first.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
server_descriptors=1024

fake_octoprint=$(realpath "${2:?the fake_octoprint executable}")
load=$(realpath "${3:?the camera_readers_load executable}")

# run_readers <halvora> <label>: one camera, one server, one load, all ended after.
run_readers() (
  work=$(mktemp -d)
  peer='' server='' camera=''
  trap 'stop_printing_server; [[ -z $camera ]] || kill "$camera" 2>/dev/null; rm -rf "$work"' EXIT
  python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1024)
print(s.getsockname()[1], flush=True)
time.sleep(3600)' > "$work/camera" &
  camera=$!
  until [[ -s $work/camera ]]; do sleep 0.01; done
  extra_toml=$(printf '[camera]\nsnapshot_url = "http://127.0.0.1:%s/snapshot.jpg"' "$(head -n1 "$work/camera")")
  start_printing_server "$(realpath "$1")" "$fake_octoprint" "$work"
  adopt_active_print
  echo "-- $2"
  "$load" "$address" "$server" "$credential" "$print_id" ${READERS:-600} ${ROUNDS:-48}
)

[[ -z ${4:-} ]] || run_readers "$4" before
run_readers "$1" after
