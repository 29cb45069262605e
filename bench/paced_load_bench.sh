#!/usr/bin/env bash
# usage: bench/paced_load_bench.sh <halvora executable> <fake_octoprint executable>
#          <paced_load executable>
#
# Starts `halvora server` on a loopback port, its printer the test tree's
# fake OctoPrint printing a file, adopts the print, and runs the load
# program against it: 64 operator clients each asking every 2 s (status,
# history, now and then an action) and an Obico alert every 2 s, for 30 s;
# the answer times of each kind and the server's peak memory.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
run_load "${1:?the halvora executable}" "${2:?the fake_octoprint executable}" \
  "${3:?the paced_load executable}"
