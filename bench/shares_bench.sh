#!/usr/bin/env bash
# usage: bench/shares_bench.sh <halvora> <fake_octoprint> <shares_load> [<halvora before>]
#
# Starts `halvora server` as bench/hostile_bench.sh does (its printer the
# fake OctoPrint printing a file, a limit of 1,024 descriptors), its camera
# a loopback listener that takes connections and never answers, and runs the
# load program against it: the print's status and Obico's alerts idle, then
# while the operator's credential holds 400 camera reads and 1,100 trickling
# uploads. Given a second server program (a build of the tree before a
# change), the same run against it goes first.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
server_descriptors=1024
fake_octoprint=${2:?the fake_octoprint executable}
load=${3:?the shares_load executable}

[[ -z ${4:-} ]] || run_with_silent_camera "$4" "$fake_octoprint" "$load" before
run_with_silent_camera "$1" "$fake_octoprint" "$load" after
