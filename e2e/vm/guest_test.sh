#!/bin/bash
# Run at boot inside the emulated machine by halvora-vm-test.service: the
# package as an operator meets it under a real kernel and a real systemd,
# with the fake peers and the fake agent on the guest's own loopback, the
# README's Apprise recipe handing notices to a fake receiver, and an upgrade
# from the previous release over a database it wrote. Each
# step writes "vm-test: ok STEP (N s)" or "vm-test: FAIL STEP: why" on the
# console, figures as "vm-test: figure NAME VALUE", and the last line is
# "vm-test: done PASSED" or "vm-test: done FAILED"; then the machine powers off.
set -u
here=/opt/halvora-test
failed=0
step_started=$SECONDS
say() { echo "vm-test: $*" > /dev/console; echo "vm-test: $*"; }
ok() { say "ok $1 ($((SECONDS - step_started)) s)"; step_started=$SECONDS; }
fail() { say "FAIL $1: $2"; failed=1; step_started=$SECONDS; }
finish() {
  [ "$failed" -eq 0 ] && say "done PASSED" || say "done FAILED"
  sync
  systemctl poweroff --no-block
  exit 0
}
# Waits up to $1 seconds for the command after it to succeed.
within() {
  local bound=$(( SECONDS + $1 )); shift
  until "$@"; do
    [ "$SECONDS" -ge "$bound" ] && return 1
    sleep 1
  done
}
prop() { systemctl show -p "$1" --value halvora; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

say "kernel $(uname -r) $(uname -m), $(nproc) processors, $(awk '/MemTotal/ {print int($2/1024)}' /proc/meminfo) MiB"

# What dpkg says of its own while installing; the rest is the package's.
dpkg_said() {
  grep -Ev '^(Selecting previously unselected package |\(Reading database|Preparing to unpack |Unpacking |Setting up |Processing triggers for )'
}

# 1. Installed: one line of the package's says what to edit and what to run,
# nothing of systemctl's; the unit meets the untouched sample when started,
# and does not restart it.
if dpkg -i "$here/halvora.deb" > "$here/dpkg.log" 2>&1; then ok install; else fail install "$(tail -5 "$here/dpkg.log")"; finish; fi
expected='halvora: not started: replace the change-me- values in /etc/halvora/config.toml (README, "3. The configuration"), then, as root: systemctl enable --now halvora'
if [ "$(dpkg_said < "$here/dpkg.log")" = "$expected" ] && [ "$(prop ActiveState)" = inactive ]; then
  ok "installed saying one line: what to edit and what to run"
else
  fail "what the installation said" "$(cat "$here/dpkg.log") / $(prop ActiveState)"
fi
systemctl start halvora 2>/dev/null
unit_failed() { test "$(prop ActiveState)" = failed; }
if within 120 unit_failed; then
  status=$(prop ExecMainStatus)
  sleep 12  # past RestartSec=, twice
  restarts=$(prop NRestarts)
  said=$(journalctl -u halvora -o cat -p err --no-pager | grep -c "halvora: the configuration /etc/halvora/config.toml still holds the sample's placeholders")
  if [ "$status" = 10 ] && [ "$restarts" = 0 ] && [ "$said" -ge 1 ]; then
    ok "untouched sample refused with status 10, not restarted, said as an error"
  else
    fail "untouched sample" "status $status, $restarts restarts, said $said times"
  fi
else
  fail "untouched sample" "the unit is $(prop ActiveState)"
fi

# 2. The peers, the agent tool, and the configuration filled in.
start_peer() {  # start_peer NAME ARGS...: its address in $NAME_address
  local name=$1; shift
  "$here/$name" "$@" --log "$here/$name.log" > "$here/$name.out" 2>&1 &
  within 60 grep -q '^127.0.0.1:' "$here/$name.out" || return 1
  head -1 "$here/$name.out"
}
octoprint=$(start_peer fake_octoprint --api-key octoprint-key --tools 1 --printing benchy.gcode --pausing-s 1) || { fail peers "$(cat "$here/fake_octoprint.out")"; finish; }
obico=$(start_peer fake_obico --token obico-token) || { fail peers "$(cat "$here/fake_obico.out")"; finish; }
receiver=$(start_peer fake_receiver) || { fail peers "$(cat "$here/fake_receiver.out")"; finish; }
ln -sf "$here/fake_agent" /usr/local/bin/claude
# The agent pauses the print and asks for a person, whom the recipe tells.
# Beside the fake agent, where a turn's sandbox shows it: a turn keeps nothing
# it finds in the tool's home but its sign-in and conversations.
write_agent_script() {
  printf '%s\n' 'context' "pause --print-id {print_id} --actor {actor} --reason 'spaghetti'" \
    '@summary spaghetti' '@confidence high' '@continue no' '@why the picture shows spaghetti' \
    '@escalate yes' > "$here/agent-script"
  chmod 644 "$here/agent-script"
}
write_agent_script
mkdir -p /etc/systemd/system/halvora.service.d
cat > /etc/systemd/system/halvora.service.d/fake-agent.conf <<CONF
[Service]
Environment=HALVORA_FAKE_AGENT_SCRIPT=$here/agent-script HALVORA_FAKE_AGENT_LOG=agent.jsonl HALVORA_FAKE_AGENT_HALVORA=/usr/bin/halvora
CONF
# The README's Apprise recipe as printed (e2e/vm/package_vm_test.sh took it
# from the README), each address the receiver's: form F's Nth at /formF-N.
follow_recipe() {
  local form=0 recipe
  for recipe in "$here"/apprise-recipe-*.sh; do
    form=$((form + 1))
    awk -v a="json://$receiver/form$form-" \
      'index($0, "://") && !index($0, "<<") { match($0, /[A-Za-z0-9]*:\/\//); $0 = substr($0, 1, RSTART - 1) a (++n) } { print }' \
      "$recipe" > "$here/recipe-$form.sh"
    sh -e "$here/recipe-$form.sh" || return 1
  done
  [ "$form" -ge 1 ]
}
# Steps 3 and 5 of the README, and the recipe's `[[notify]]` table after every other.
fill_in() {
  sed -i -e "s|http://127.0.0.1:5000|http://$octoprint|" -e "s|http://127.0.0.1:3334|http://$obico|g" \
    -e 's|change-me-octoprint-api-key|octoprint-key|' -e 's|change-me-obico-token|obico-token|' \
    -e 's|change-me-webhook-secret|vm-test-webhook-secret|' \
    -e 's|change-me-operator-credential|vm-test-operator-credential|' \
    /etc/halvora/config.toml
  # The fake agent's variables reach its turns only where they are named;
  # 0.4.0 knew no such setting, and handed its whole environment on.
  [ "${1:-}" = previous ] ||
    sed -i 's|^harness = .*|&\npass_environment = ["HALVORA_FAKE_AGENT_SCRIPT", "HALVORA_FAKE_AGENT_LOG", "HALVORA_FAKE_AGENT_HALVORA"]|' \
      /etc/halvora/config.toml
  { echo; cat "$here/notify.toml"; } >> /etc/halvora/config.toml
}
if follow_recipe; then ok "the README's Apprise recipe followed"; else fail "Apprise recipe" "$(ls "$here")"; fi
fill_in
systemctl daemon-reload
ok "peers and configuration"

# 3. Started: `systemctl enable --now` returns once the server serves.
began=$EPOCHREALTIME
if systemctl enable --now halvora > "$here/enable.log" 2>&1 && [ "$(prop ActiveState)" = active ] &&
   [ "$(prop StatusText)" = "serving on 127.0.0.1:8420" ]; then
  say "figure start_seconds $(awk -v a="$began" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}')"
  ok "enable --now returned with the server serving"
else
  fail "enable --now" "$(prop ActiveState) / $(prop StatusText) / $(cat "$here/enable.log") $(journalctl -u halvora -o cat --no-pager | tail -20)"
  finish
fi
main=$(prop MainPID)
if [ "$(prop WatchdogUSec)" = 30s ]; then ok "watchdog armed (30 s)"; else fail watchdog "WatchdogUSec $(prop WatchdogUSec)"; fi
if [ -z "$(journalctl -u halvora -o cat --no-pager | grep -E '^[0-9]{4}-[0-9]{2}-[0-9]{2}T')" ]; then
  ok "journal lines carry no instant of their own"
else
  fail "journal lines" "$(journalctl -u halvora -o cat --no-pager | head -5)"
fi
warnings=$(journalctl -u halvora -o cat -p warning --no-pager)
if echo "$warnings" | grep -q '^halvora: warning: ' && ! echo "$warnings" | grep -q 'halvora is serving on'; then
  ok "journalctl -p warning finds the warnings and only them"
else
  fail "journalctl -p warning" "$warnings"
fi
sleep 20
say "figure idle_rss_kib $(rss_kib "$main")"
say "figure idle_service_memory_kib $(( $(cat "/sys/fs/cgroup/system.slice/halvora.service/memory.current" 2>/dev/null || echo 0) / 1024 ))"

# 4. A failure alert's turn in bubblewrap's sandbox (the sample's, which the
# server refuses to start without): the fake agent pauses the print.
grep -q '^sandbox = "bubblewrap"' /etc/halvora/config.toml || fail sandbox "the sample does not ask for bubblewrap"
body='{"event":{"type":"PrintFailure","is_warning":false,"print_paused":false},"printer":{"id":7,"name":"Prusa in the workshop"},"print":{"id":42,"filename":"benchy.gcode","started_at":"","ended_at":""},"img_url":"http://'$obico'/images/alert-1.png"}'
answer=$(curl -s -o /dev/null -w '%{http_code}' -H 'x-halvora-token: vm-test-webhook-secret' \
  -H 'Content-Type: application/json' --data "$body" http://127.0.0.1:8420/obico/webhook)
[ "$answer" = 202 ] && ok "alert taken (202)" || fail "alert" "answered $answer"
paused() { curl -s "http://$octoprint/_fake/state" | grep -q '"state":"Paused"'; }
if within 600 paused; then ok "the agent paused the print through its turn"; else fail turn "$(journalctl -u halvora -o cat --no-pager | tail -20)"; fi
api() { curl -s -H 'Authorization: Bearer vm-test-operator-credential' "http://127.0.0.1:8420$1"; }
print_id=$(api /v1/prints | sed -n 's/.*"active":"\([^"]*\)".*/\1/p')
recorded() { api "/v1/prints/$print_id/history?limit=1000" | grep -q '"agent_assessment"'; }
if [ -n "$print_id" ] && within 300 recorded &&
   api "/v1/prints/$print_id/history?limit=1000" | grep -q '"action_executed"'; then
  ok "the turn's assessment and action recorded"
else
  fail record "$(api "/v1/prints/$print_id/history?limit=1000" | head -c 2000)"
fi
# Posts the receiver took at PATH (its prefix), as its log has them.
posts_to() { grep -E '"method": ?"POST"' "$here/fake_receiver.log" 2>/dev/null | grep -cE "\"path\": ?\"$1"; }
told() { [ "$(posts_to /form1-1)" -ge 1 ]; }
if within 300 told && grep -E '"path": ?"/form1-1' "$here/fake_receiver.log" |
   grep -q 'halvora: the agent asks a person to look at the print of benchy.gcode'; then
  ok "a person told through the recipe's Apprise"
else
  fail "told" "$(tail -c 1500 "$here/fake_receiver.log" 2>/dev/null) $(journalctl -u halvora -o cat --no-pager | tail -10)"
fi
before=$(posts_to /form1-3)
if HALVORA_SERVER=http://127.0.0.1:8420 HALVORA_CREDENTIAL=vm-test-operator-credential \
   halvora notify-test > "$here/notify-test.log" 2>&1; then
  tested() { [ "$(posts_to /form1-3)" -gt "$before" ]; }
  if within 60 tested; then ok "notify-test delivered through Apprise"; else fail notify-test "nothing reached /form1-3"; fi
else
  fail notify-test "$(cat "$here/notify-test.log")"
fi
say "figure turn_peak_rss_kib $(hwm_kib "$main")"
say "figure after_turn_rss_kib $(rss_kib "$main")"
say "figure service_memory_peak_kib $(( $(cat "/sys/fs/cgroup/system.slice/halvora.service/memory.peak" 2>/dev/null || echo 0) / 1024 ))"
if [ "$(prop NRestarts)" = 0 ] && [ "$(prop MainPID)" = "$main" ]; then
  ok "never restarted: the watchdog heard it throughout"
else
  fail "watchdog" "$(prop NRestarts) restarts, main $(prop MainPID) was $main"
fi

# 5. Stopped: nothing left for systemd to kill.
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl stop halvora
stop_log=$(journalctl -u halvora --since "$since" --no-pager -o cat)
if echo "$stop_log" | grep -q 'halvora stopped; the stop took' && ! echo "$stop_log" | grep -q 'Killing process'; then
  ok "stopped, nothing killed"
else
  fail stop "$stop_log"
fi

# 6. Purged, then the previous release installed and filled in the same
# way, its server writing a database this release must migrate; then this
# release installed over it: the new program runs, on the migrated database,
# the old records read through it.
running_version() { "/proc/$(prop MainPID)/exe" --version 2>/dev/null; }
schema_version() {
  python3 -c 'import sqlite3, sys; print(sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True).execute("PRAGMA user_version").fetchone()[0])' \
    /var/lib/halvora/halvora.sqlite3 2>&1
}
serving() { api /v1/prints | grep -q '"active":"[^"]'; }
if [ ! -e "$here/previous.deb" ]; then
  fail upgrade "no previous release's package was given"
elif ! { apt-get purge -y halvora > "$here/purge-first.log" 2>&1 && dpkg -i "$here/previous.deb" > "$here/previous.log" 2>&1; }; then
  fail "previous release" "$(tail -5 "$here/purge-first.log" "$here/previous.log")"
else
  follow_recipe && fill_in previous && write_agent_script
  systemctl restart halvora
  if within 120 serving; then
    old_print=$(api /v1/prints | sed -n 's/.*"active":"\([^"]*\)".*/\1/p')
    body='{"event":{"type":"PrintFailure","is_warning":false,"print_paused":false},"printer":{"id":7,"name":"Prusa in the workshop"},"print":{"id":43,"filename":"benchy.gcode","started_at":"","ended_at":""},"img_url":"http://'$obico'/images/alert-1.png"}'
    curl -s -o /dev/null -H 'x-halvora-token: vm-test-webhook-secret' -H 'Content-Type: application/json' \
      --data "$body" http://127.0.0.1:8420/obico/webhook
    old_recorded() { api "/v1/prints/$old_print/history?limit=1000" | grep -q '"agent_assessment"'; }
    if within 300 old_recorded; then ok "the previous release ($(running_version)) supervised a turn"; else fail "previous release's turn" "$(journalctl -u halvora -o cat --no-pager | tail -10)"; fi
    old_main=$(prop MainPID)
    old_version=$(running_version)
    old_schema=$(schema_version)
    old_kinds=$(api "/v1/prints/$old_print/history?limit=1000" | grep -o '"kind":"[a-z_]*"' | sort -u)
    if dpkg -i --force-confold "$here/halvora.deb" > "$here/upgrade.log" 2>&1 && within 60 serving; then
      new_kinds=$(api "/v1/prints/$old_print/history?limit=1000" | grep -o '"kind":"[a-z_]*"' | sort -u)
      missing=$(comm -23 <(echo "$old_kinds") <(echo "$new_kinds"))
      if [ "$(prop MainPID)" != "$old_main" ] && [ "$(running_version)" = "halvora $(cat "$here/version")" ] &&
         [ "$(schema_version)" = "$(cat "$here/schema-version")" ] && [ -n "$old_kinds" ] && [ -z "$missing" ]; then
        ok "upgraded from $old_version: a new process ($old_main, now $(prop MainPID)) runs $(running_version) on schema $(schema_version) (was $old_schema), the old records read through it"
      else
        fail upgrade "main $old_main -> $(prop MainPID), $(running_version), schema $old_schema -> $(schema_version), records missing: $missing $(tail -5 "$here/upgrade.log")"
      fi
    else
      fail upgrade "$(tail -5 "$here/upgrade.log") $(journalctl -u halvora -o cat --no-pager | tail -10)"
    fi
  else
    fail "previous release" "it does not serve: $(journalctl -u halvora -o cat --no-pager | tail -10)"
  fi
fi

# 7. Removed, then purged.
if apt-get remove -y halvora > "$here/remove.log" 2>&1 && [ ! -e /usr/bin/halvora ] && [ -e /var/lib/halvora/halvora.sqlite3 ]; then
  ok "removed, state kept"
else
  fail remove "$(tail -5 "$here/remove.log")"
fi
if apt-get purge -y halvora > "$here/purge.log" 2>&1 && [ ! -e /var/lib/halvora ]; then
  ok purged
else
  fail purge "$(tail -5 "$here/purge.log")"
fi
finish
