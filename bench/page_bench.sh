#!/usr/bin/env bash
# usage: bench/page_bench.sh <halvora executable> <fake_octoprint executable> <page_fill executable>
#          [page_bench.py options: --runs N, --polls N]
#
# Fills a state directory with a print of 10,000 events and one of 10, starts
# `halvora server` on it beside the fake OctoPrint, and runs
# bench/page_bench.py against it: the operator's page opened on the long
# print in Debian's headless chromium at a laptop's and a phone's size, and
# one poll on each print, in the same run.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
halvora=$(realpath "${1:?the halvora executable}")
fake_octoprint=$(realpath "${2:?the fake_octoprint executable}")
fill=$(realpath "${3:?the page_fill executable}")

work=$(mktemp -d)
peer='' server=''
trap 'stop_printing_server; rm -rf "$work"' EXIT
read -r long short < <("$fill" "$work/state")
start_printing_server "$halvora" "$fake_octoprint" "$work"
/usr/bin/python3 "$(dirname "$0")/page_bench.py" --server "http://$address" \
  --credential "$credential" --server-pid "$server" --long "$long" --short "$short" "${@:4}"
