#!/usr/bin/env bash
# usage: bench/pipeline_bench.sh <halvora executable> <fake_octoprint executable> <pipeline_load executable> [baseline halvora executable]
#
# Starts `halvora server` on a loopback port, its printer the test tree's
# fake OctoPrint printing a file, adopts the print, and runs the load program
# against it: the operator's status read and Obico's alert while 1,100
# connections pipeline page reads and never read an answer. With a baseline
# executable, the baseline's server is measured first, in the same run. The
# server runs under a limit of 1,024 descriptors, as a service manager's,
# unless `server_descriptors` says otherwise.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
server_descriptors=${server_descriptors:-1024}
fake=$(realpath "${2:?the fake_octoprint executable}")
load=$(realpath "${3:?the pipeline_load executable}")
servers=()
[[ -z ${4:-} ]] || servers+=("$(realpath "$4")")
servers+=("$(realpath "${1:?the halvora executable}")")
work='' peer='' server=''
trap 'stop_printing_server; [[ -z $work ]] || rm -rf "$work"' EXIT
for halvora in "${servers[@]}"; do
  echo "-- $halvora"
  work=$(mktemp -d)
  start_printing_server "$halvora" "$fake" "$work"
  adopt_active_print
  "$load" "$address" "$server" "$credential" "$print_id"
  stop_printing_server
  peer='' server=''
  rm -rf "$work"
  work=''
done
