#!/usr/bin/env bash
# usage: bench/command_bench.sh <halvora executable> [address]
#
# The command's own cost, side by side with a baseline in one hyperfine run:
# `halvora --version` against /bin/true, and, given the address of a running
# supervisor (127.0.0.1:8420), `halvora prints` against curl making the same
# request. HALVORA_CREDENTIAL, when set, is sent by both.
set -euo pipefail
halvora=${1:?the halvora executable}
address=${2:-}

hyperfine --warmup 20 -N "$halvora --version" /bin/true

if [[ -n $address ]]; then
  curl_command="curl -s -H 'Accept: application/json'"
  if [[ -n ${HALVORA_CREDENTIAL:-} ]]; then
    curl_command+=" -H 'Authorization: Bearer $HALVORA_CREDENTIAL'"
  fi
  HALVORA_SERVER=$address hyperfine --warmup 5 -N -i \
    "$halvora prints --json" "$curl_command http://$address/v1/prints"
fi
