# Sourced by the benchmark scripts that start `halvora server`.
#
# write_server_config <file> <state dir> <printer address> <skill file> [more TOML]
# writes the least configuration a server starts with, on a loopback port of
# the system's choosing, its printer the fake OctoPrint at the address (key
# "bench-key"), the operator allowed to set the fan (which
# bench/paced_load_bench.sh does), the agent of a server run as root run as
# `nobody` and given the fake agent's variables, followed by the further
# TOML given.
write_server_config() {
  cat > "$1" <<TOML
state_dir = "$2"
listen = "127.0.0.1:0"
[octoprint]
url = "http://$3"
api_key = "bench-key"
[safety]
allowed = { feedrate = { min = 0.5, max = 1.5 }, fan = { min = 0, max = 100 } }
actions = { agent = ["pause"], operator = ["set_fan_percent"] }
agent_min_interval_s = 0
[supervisor]
harness = "claude-code"
skill_path = "$4"
agent_user = "nobody"
# The fake agent's settings, which a turn's tool gets only when named here.
pass_environment = ["HALVORA_FAKE_AGENT_SCRIPT", "HALVORA_FAKE_AGENT_LOG", "HALVORA_FAKE_AGENT_HALVORA"]
[ingress]
shared_secret = "bench-secret"
TOML
  [[ -z ${5:-} ]] || printf '%s\n' "$5" >> "$1"
  chmod 600 "$1"
}

# start_printing_server <halvora> <fake_octoprint> <work dir>
# starts the fake OctoPrint printing benchy.gcode and `halvora server` beside
# it, the operator's credential `bench-operator-credential`, and leaves
# `peer` and `server` (their pids), `address` and `credential` set. The
# caller stops both (`stop_printing_server`, in its exit trap). With
# `server_descriptors` set, the server's soft and hard limits on open
# descriptors are that number; `extra_toml` is added to its configuration.
start_printing_server() {
  local halvora=$1 fake_octoprint=$2 work=$3
  "$fake_octoprint" --api-key bench-key --printing benchy.gcode > "$work/peer" &
  peer=$!
  until [[ -s $work/peer ]]; do sleep 0.01; done
  local printer
  printer=$(head -n1 "$work/peer")

  credential=bench-operator-credential
  local verifier
  verifier=sha256:$(printf '%s' "$credential" | sha256sum | cut -d' ' -f1)
  # An agent run as `nobody` passes through to the skill's directory.
  chmod 711 "$work"
  printf 'Watch the print.\n' > "$work/SKILL.md"
  write_server_config "$work/config.toml" "$work/state" "$printer" "$work/SKILL.md" \
    "$(printf '[api]\ncredential_verifier = "%s"\n%s' "$verifier" "${extra_toml:-}")"

  local limit=()
  [[ -z ${server_descriptors:-} ]] || limit=(prlimit "--nofile=$server_descriptors:$server_descriptors" --)
  "${limit[@]}" "$halvora" server --config "$work/config.toml" 2> "$work/server" &
  server=$!
  until grep -q "halvora is serving on" "$work/server"; do
    kill -0 "$server" 2>/dev/null || { cat "$work/server" >&2; return 1; }
    sleep 0.01
  done
  address=$(sed -n 's/.*halvora is serving on \([^ ]*\).*/\1/p' "$work/server" | head -n1)
}

stop_printing_server() {
  [[ -n ${server:-} ]] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [[ -n ${peer:-} ]] && kill "$peer" 2>/dev/null
  return 0
}

# run_load <halvora> <fake_octoprint> <load program>
# starts the printing server in a temporary directory, adopts its print, and
# runs the load program against it (<host:port> <server pid> <operator
# credential> <print id>); stops both and removes the directory on exit.
# `server_descriptors` passes on to start_printing_server.
run_load() {
  local load
  load=$(realpath "$3")
  work=$(mktemp -d)
  peer='' server=''
  trap 'stop_printing_server; rm -rf "$work"' EXIT
  start_printing_server "$(realpath "$1")" "$(realpath "$2")" "$work"
  adopt_active_print
  "$load" "$address" "$server" "$credential" "$print_id"
}

# adopt_active_print: the first listing adopts the printing job; sets
# `print_id` to it.
adopt_active_print() {
  print_id=$(curl -sf -H "Authorization: Bearer $credential" "http://$address/v1/prints" |
    sed -n 's/.*"active":"\([^"]*\)".*/\1/p')
  [[ -n $print_id ]] || { echo "no active print" >&2; return 1; }
}

# run_with_silent_camera <halvora> <fake_octoprint> <load program> <label> [load arguments...]
# runs the load as run_load does, the server's camera a loopback listener
# that takes connections and never answers; camera, server and printer are
# all ended after, and the directory removed. Prints "-- <label>" first.
run_with_silent_camera() (
  local halvora=$1 fake=$2 load=$3 label=$4
  shift 4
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
  start_printing_server "$(realpath "$halvora")" "$(realpath "$fake")" "$work"
  adopt_active_print
  echo "-- $label"
  "$(realpath "$load")" "$address" "$server" "$credential" "$print_id" "$@"
)
