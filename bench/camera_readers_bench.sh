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
fake_octoprint=${2:?the fake_octoprint executable}
load=${3:?the camera_readers_load executable}

[[ -z ${4:-} ]] || run_with_silent_camera "$4" "$fake_octoprint" "$load" before "${READERS:-600}" "${ROUNDS:-48}"
run_with_silent_camera "$1" "$fake_octoprint" "$load" after "${READERS:-600}" "${ROUNDS:-48}"
