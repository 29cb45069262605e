#!/usr/bin/env bash
# usage: bench/turn_bench.sh <halvora> <fake_octoprint> <fake_agent> <turn_load> [<halvora before>]
#
# Starts `halvora server` as bench/hostile_bench.sh does (its printer the
# fake OctoPrint printing a file, a limit of 1,024 descriptors), its turns
# taken by the fake agent, which hands out its turn's credential and waits.
# An Obico alert starts a turn; while it is open, the load program holds
# 2,000 slow requests with the turn's credential and measures the
# operator's and Obico's answer times. Given a second server program (a
# build of the tree before a change), the same run against it goes first,
# its lines beside the other's.
set -euo pipefail
source "$(dirname "$0")/server_config.sh"
server_descriptors=1024

fake_octoprint=$(realpath "${2:?the fake_octoprint executable}")
fake_agent=$(realpath "${3:?the fake_agent executable}")
load=$(realpath "${4:?the turn_load executable}")

# run_turn <halvora> <label>: one server, one turn, one load, all ended after.
run_turn() (
  work=$(mktemp -d)
  peer='' server=''
  trap 'touch "$work/release" 2>/dev/null; stop_printing_server; rm -rf "$work"' EXIT
  own=$work/home/.claude
  mkdir -p "$own" "$work/bin"
  # Found first on PATH under the name claude-code is looked up by.
  ln -s "$fake_agent" "$work/bin/claude"
  # The script and the release beside the skill, which a turn's sandbox
  # shows; the credential in the tool's directory, which a turn writes in a
  # copy of its own under the state directory (a build before those copies
  # wrote it in place).
  cat > "$work/agent-script" <<SCRIPT
@run sh -c 'printf %s "\$HALVORA_CREDENTIAL" > $own/credential.part && mv $own/credential.part $own/credential'
@await $work/release
@await $work/release
@summary held
SCRIPT
  chmod 644 "$work/agent-script"
  export PATH="$work/bin:$PATH" HOME="$work/home"
  export HALVORA_FAKE_AGENT_SCRIPT=$work/agent-script HALVORA_FAKE_AGENT_LOG=agent.jsonl
  start_printing_server "$(realpath "$1")" "$fake_octoprint" "$work"
  adopt_active_print
  curl -sf -o /dev/null -H 'X-Halvora-Token: bench-secret' -H 'Content-Type: application/json' \
    --data '{"event":{"type":"PrintFailure","is_warning":false,"print_paused":false},"printer":{"id":7,"name":"bench"},"print":{"id":42,"filename":"benchy.gcode","started_at":1740830400,"ended_at":null},"img_url":""}' \
    "http://$address/obico/webhook"
  local handed=''
  for ((tenth = 0; tenth < 600; tenth++)); do
    for handed in "$own/credential" "$work"/state/turn-homes/*/*/credential; do
      [[ -s $handed ]] && break 2
    done
    handed=''
    sleep 0.1
  done
  [[ -n $handed ]] || { echo "no turn began; the server wrote:" >&2; cat "$work/server" >&2; return 1; }
  "$load" "$address" "$server" "$credential" "$print_id" "$(cat "$handed")" "$2"
)

[[ -z ${5:-} ]] || run_turn "$5" before
run_turn "$1" after
