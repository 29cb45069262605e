#!/usr/bin/env bash
# usage: bench/hostile_bench.sh <halvora executable> <fake_octoprint executable> <hostile_load executable>
#
# Starts `halvora server` on a loopback port, its printer the test tree's
# fake OctoPrint printing a file, adopts the print, and runs the load
# program against it: the server's memory under a thousand unfinished posts
# without the secret, the operator's answer time while looks wait, and the
# operator's and Obico's answer times while strangers hold connections. The
# server runs under a limit of 1,024 descriptors, as a service manager's.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
server_descriptors=1024
run_load "${1:?the halvora executable}" "${2:?the fake_octoprint executable}" \
  "${3:?the hostile_load executable}"
