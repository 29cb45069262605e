# Sourced by the benchmark scripts that start `halvora server`.
#
# write_server_config <file> <state dir> <printer address> <skill file> [more TOML]
# writes the least configuration a server starts with, on a loopback port of
# the system's choosing, its printer the fake OctoPrint at the address (key
# "bench-key"), followed by the further TOML given.
write_server_config() {
  cat > "$1" <<TOML
state_dir = "$2"
listen = "127.0.0.1:0"
[octoprint]
url = "http://$3"
api_key = "bench-key"
[safety]
allowed = { feedrate = { min = 0.5, max = 1.5 } }
actions = { agent = ["pause"] }
agent_min_interval_s = 0
[supervisor]
harness = "claude-code"
skill_path = "$4"
[ingress]
shared_secret = "bench-secret"
TOML
  [[ -z ${5:-} ]] || printf '%s\n' "$5" >> "$1"
  chmod 600 "$1"
}
