#!/usr/bin/env bash
# usage: bench/package_memory.sh <halvora_<version>_<arch>.deb> <test build directory>   (as root)
#
# What the package takes of a small host: installs it into a fresh Debian 12
# root of its architecture (an arm64 one under qemu-user), starts its server
# there as its service user beside the build's fake OctoPrint and Obico, and
# prints the package's installed size and the server's resident memory idle
# and at its peak over one alert's turn (the fake agent's, which pauses the
# print). Under qemu-user (`supervisor.sandbox = "none"`, as bubblewrap cannot
# make namespaces there) the figures would be the emulator's process, qemu's
# own memory included. Debian 12's qemu-user 7.2 refuses the prctl that makes
# the server the subreaper of its agents' leftovers, so there the server runs
# with bench/qemu_subreaper.c preloaded (cross-compiled with
# aarch64-linux-gnu-gcc), which answers it. The test build directory holds enter_root, the fake peers
# and the fake agent (`ninja e2e_package_test`).
set -euo pipefail
deb=$(realpath "${1:?the package}")
build=$(realpath "${2:?the test build directory}")
arch=$(dpkg-deb --field "$deb" Architecture)
emulated=false
[[ $arch == "$(dpkg --print-architecture)" ]] || emulated=true

work=$(mktemp -d /tmp/halvora-package-memory.XXXXXX)
root=$work/root
groups=()
cleanup() {
  for group in "${groups[@]}"; do kill -KILL -- "-$group" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME PROGRAM ARGS...: in a process group of its own.
start() {
  local name=$1
  shift
  setsid "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
  groups+=("$!")
}
# await FILE PATTERN: its first line matching, within two minutes (twenty
# under emulation).
await() {
  local tries=1200 line
  $emulated && tries=12000
  for ((i = 0; i < tries; i++)); do
    line=$(grep -m1 -e "$2" "$1" 2>/dev/null) && { printf '%s\n' "$line"; return 0; }
    sleep 0.1
  done
  echo "bench/package_memory.sh: nothing matched '$2' in $1: $(cat "$1")" >&2
  return 1
}
kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "== a Debian 12 root for $arch with the package (mmdebstrap)"
mmdebstrap --mode=unshare --variant=minbase --arch="$arch" \
  --customize-hook="copy-in $deb /tmp" \
  --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y /tmp/${deb##*/}" \
  bookworm "$root" "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main" >"$work/mmdebstrap.log" 2>&1 ||
  { tail -30 "$work/mmdebstrap.log" >&2; exit 1; }

start octoprint "$build/e2e/fake_octoprint" --api-key octoprint-key --printing benchy.gcode
octoprint=$(await "$work/octoprint.out" '^127\.0\.0\.1:')
start obico "$build/e2e/fake_obico" --token obico-token
obico=$(await "$work/obico.out" '^127\.0\.0\.1:')
sandbox=bubblewrap
$emulated && sandbox=none
sed -i -e 's|^listen = .*|listen = "127.0.0.1:0"|' \
  -e "s|http://127\.0\.0\.1:5000|http://$octoprint|" -e "s|http://127\.0\.0\.1:3334|http://$obico|g" \
  -e 's|change-me-octoprint-api-key|octoprint-key|' -e 's|change-me-obico-token|obico-token|' \
  -e 's|change-me-webhook-secret|bench-secret|' -e 's|change-me-operator-credential|bench-operator|' \
  -e "s|^sandbox = .*|sandbox = \"$sandbox\"|" \
  -e 's|^harness = .*|&\npass_environment = ["HALVORA_FAKE_AGENT_SCRIPT", "HALVORA_FAKE_AGENT_LOG", "HALVORA_FAKE_AGENT_HALVORA"]|' \
  "$root/etc/halvora/config.toml"

# The fake agent as `claude`, with this host's libraries and loader beside
# it: the host's kernel runs it natively in any root.
agent=$root/usr/local/lib/halvora-fake-agent
mkdir -p "$agent/lib"
cp "$build/e2e/fake_agent" "$agent/fake_agent"
loader=
while read -r line; do
  file=${line#*=> }
  file=${file%% (*}
  [[ $file == /* ]] || continue
  cp -L "$file" "$agent/lib/"
  [[ $line == *"=>"* ]] || loader=${file##*/}
done < <(ldd "$build/e2e/fake_agent")
printf '#!/bin/sh\nexec /usr/local/lib/halvora-fake-agent/lib/%s --library-path /usr/local/lib/halvora-fake-agent/lib --argv0 claude /usr/local/lib/halvora-fake-agent/fake_agent "$@"\n' \
  "$loader" >"$root/usr/local/bin/claude"
chmod 755 "$root/usr/local/bin/claude"
uid=$(awk -F: '$1 == "halvora" { print $3 }' "$root/etc/passwd")
gid=$(awk -F: '$1 == "halvora" { print $3 }' "$root/etc/group")
# Beside the fake agent, where a turn's sandbox shows it.
printf '%s\n' 'context' "pause --print-id {print_id} --actor {actor} --reason 'spaghetti'" \
  '@summary spaghetti' '@confidence high' '@continue no' >"$root/usr/local/lib/halvora-fake-agent/agent-script"
chmod 644 "$root/usr/local/lib/halvora-fake-agent/agent-script"

preload=
if $emulated; then
  aarch64-linux-gnu-gcc -shared -fPIC -O2 -o "$root/opt/qemu_subreaper.so" \
    "$(dirname "$0")/qemu_subreaper.c" -ldl
  chmod 644 "$root/opt/qemu_subreaper.so"
  preload=LD_PRELOAD=/opt/qemu_subreaper.so
fi
echo "== the server in the root, as halvora"
start server "$build/e2e/enter_root" "$root" /usr/bin/setpriv --reuid="$uid" --regid="$gid" --init-groups \
  /usr/bin/env -i HOME=/var/lib/halvora PATH=/usr/local/bin:/usr/bin:/bin \
  HALVORA_FAKE_AGENT_SCRIPT=/usr/local/lib/halvora-fake-agent/agent-script HALVORA_FAKE_AGENT_LOG=agent.jsonl \
  HALVORA_FAKE_AGENT_HALVORA=/usr/bin/halvora $preload /usr/bin/halvora server --config /etc/halvora/config.toml
# Each of the server's lines begins with its instant.
address=$(await "$work/server.err" '^[^ ]* halvora is serving on ')
address=${address#* halvora is serving on }
# The server's process: the first with its command line but enter_root's
# (the keeper it forks comes later).
server=
for pid in $(pgrep -f 'server --config /etc/halvora/config.toml'); do
  [[ $(tr '\0' ' ' <"/proc/$pid/cmdline") == "$build/e2e/enter_root"* ]] && continue
  server=$pid
  break
done
[[ -n $server ]] || { echo "bench/package_memory.sh: the server's process was not found" >&2; exit 1; }
sleep 10
idle=$(kib "$server" VmRSS)

"$build/e2e/obico_poster" --url "http://$address/obico/webhook" --token bench-secret --kind alert \
  --printer-id 7 --print-id 42 --file benchy.gcode --image "http://$obico/images/alert-1.png" >/dev/null
await "$root/var/lib/halvora/.claude/agent.jsonl" '"answer"' >/dev/null
sleep 2
after=$(kib "$server" VmRSS)
peak=$(kib "$server" VmHWM)

size=$(dpkg-deb --field "$deb" Installed-Size)
printf '%-28s %s\n' "package" "${deb##*/}" \
  "installed size" "$(mib "$size") MiB" \
  "server, idle" "$(mib "$idle") MiB resident" \
  "server, after the turn" "$(mib "$after") MiB resident" \
  "server, peak (VmHWM)" "$(mib "$peak") MiB"
if $emulated; then
  echo "(under qemu-user: the emulator's process, qemu's own memory included)"
fi
