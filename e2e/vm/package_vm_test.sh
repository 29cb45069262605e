#!/bin/bash
# The arm64 package under a real arm64 kernel and a real systemd: a machine
# emulated whole by qemu-system-aarch64 (`-M virt`, two processors, 1 GiB of
# memory, as a small Raspberry Pi has) boots Debian 12's arm64 kernel from its
# package on a root made by mmdebstrap, where e2e/vm/guest_test.sh installs
# the package and supervises a print with the fake peers and agent, tells a
# person through the README's Apprise recipe, runs `halvora notify-test`, and
# upgrades from the previous release over a database it wrote.
#
#   e2e/vm/package_vm_test.sh PACKAGE.deb PEERS_DIR WORK_DIR PREVIOUS.deb
#
# PEERS_DIR holds fake_octoprint, fake_obico, fake_receiver and fake_agent
# built for arm64; PREVIOUS.deb is the arm64 package of the release the
# upgrade starts from (`scripts/dev previous-package arm64 0.4.0`);
# WORK_DIR keeps the root made once (its packages configured under
# qemu-user), which later runs copy. As root. Prints the guest's steps, its
# memory figures and the time each part took; exits 0 when every step passed.
set -euo pipefail

deb=$(realpath "$1")
peers=$(realpath "$2")
work=$(mkdir -p "$3" && realpath "$3")
previous=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "$0: run it as root: it makes a Debian root and its disk image" >&2; exit 2; }
for program in mmdebstrap qemu-system-aarch64 mke2fs cpio; do
  command -v "$program" > /dev/null || { echo "$0: $program is not installed" >&2; exit 2; }
done
[ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || {
  echo "$0: arm64 programs do not run here: mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && update-binfmts --enable qemu-aarch64" >&2
  exit 2
}

started=$SECONDS
timings=()
mark() { timings+=("$1 $((SECONDS - ${2}))"); }

# The root: what the package depends on already there, and the kernel. The
# kernel's own initrd is not made under emulation (about 40 minutes): a
# stand-in that does nothing takes update-initramfs's place before the
# kernel's package is configured, and a small initrd is made here instead.
packages=systemd-sysv,udev,kmod,linux-image-arm64,bubblewrap,libcurl4,libseccomp2,libssl3,libsqlite3-0,ca-certificates,adduser,curl,procps,apprise
base=$work/base-root
if [ ! -e "$work/base-root.done" ] || [ "$(cat "$work/base-root.done")" != "$packages" ]; then
  step=$SECONDS
  rm -rf "$base" "$work/base-root.done"
  mmdebstrap --arch=arm64 --variant=minbase --include="$packages" \
    --essential-hook='chroot "$1" dpkg-divert --local --rename --divert /usr/sbin/update-initramfs.distrib --add /usr/sbin/update-initramfs' \
    --essential-hook='printf "#!/bin/sh\n# The initrd is made on the build host.\nexit 0\n" > "$1/usr/sbin/update-initramfs"; chmod 755 "$1/usr/sbin/update-initramfs"' \
    bookworm "$base" > "$work/mmdebstrap.log" 2>&1 || { tail -20 "$work/mmdebstrap.log" >&2; exit 1; }
  echo "$packages" > "$work/base-root.done"
  mark "root made (mmdebstrap, once)" "$step"
fi

step=$SECONDS
kernel=$(ls "$base/lib/modules")
modules=$base/lib/modules/$kernel
# The initrd: a static busybox, the modules that reach the disk (virtio over
# PCI, as `-M virt` puts it) and its ext4, loaded in modules.dep's order.
initrd=$work/initrd
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,dev,proc,sys,root,lib/modules}
if [ ! -x "$work/busybox/bin/busybox" ]; then
  (cd "$work" && rm -f busybox-static_*_arm64.deb && apt-get download -q busybox-static:arm64 > /dev/null)
  dpkg-deb -x "$work"/busybox-static_*_arm64.deb "$work/busybox"
fi
cp "$work/busybox/bin/busybox" "$initrd/bin/busybox"
wanted=(crc32c_generic virtio_pci virtio_blk ext4)
ordered=()
add_module() {  # add_module NAME: its dependencies first
  local path line dep
  line=$(grep -E "(^|/)${1//_/[_-]}\.ko(\.[a-z]+)?:" "$modules/modules.dep" || true)
  [ -n "$line" ] || return 0  # built into the kernel
  path=${line%%:*}
  for dep in ${line#*:}; do
    dep=$(basename "$dep"); dep=${dep%%.ko*}
    add_module "$dep"
  done
  for seen in "${ordered[@]}"; do [ "$seen" = "$path" ] && return 0; done
  ordered+=("$path")
}
for module in "${wanted[@]}"; do add_module "$module"; done
for path in "${ordered[@]}"; do
  case "$path" in
    *.ko.xz) xz -dc "$modules/$path" > "$initrd/lib/modules/$(basename "${path%.xz}")" ;;
    *.ko.zst) zstd -qdc "$modules/$path" > "$initrd/lib/modules/$(basename "${path%.zst}")" ;;
    *) cp "$modules/$path" "$initrd/lib/modules/" ;;
  esac
  basename "${path%%.ko*}.ko" >> "$initrd/lib/modules/order"
done
cat > "$initrd/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /lib/modules/order); do insmod "/lib/modules/$module"; done
tries=0
until [ -b /dev/vda ] || [ $tries -ge 100 ]; do sleep 0.1; tries=$((tries + 1)); done
mount -t ext4 -o rw /dev/vda /root || { echo "initrd: /dev/vda could not be mounted"; poweroff -f; }
umount /proc /sys /dev
exec switch_root /root /sbin/init
INIT
chmod 755 "$initrd/init"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initrd.img"
cp "$base/boot/vmlinuz-$kernel" "$work/vmlinuz"

# This run's root: the base with the package, the peers, the guest's test
# and the unit that runs it at boot.
stage=$work/stage
rm -rf "$stage"
cp -a "$base" "$stage"
test_dir=$stage/opt/halvora-test
mkdir -p "$test_dir"
cp "$deb" "$test_dir/halvora.deb"
cp "$previous" "$test_dir/previous.deb"
for peer in fake_octoprint fake_obico fake_receiver fake_agent; do install -m 0755 "$peers/$peer" "$test_dir/$peer"; done
install -m 0755 "$here/guest_test.sh" "$test_dir/guest_test.sh"
# What the guest checks the upgraded server against: this release's version,
# and the schema version its last migration sets.
dpkg-deb --field "$deb" Version > "$test_dir/version"
grep -o 'PRAGMA user_version = [0-9]*' "$source_dir/halvora-store-sqlite/schema.cc" | tail -1 |
  grep -o '[0-9]*$' > "$test_dir/schema-version"
# The README's Apprise recipe as printed, as e2e/readme_recipes.h reads it:
# each shell block that writes an Apprise configuration, and the
# `[[notify]]` table that names the script.
awk -v dir="$test_dir" '
  /^```sh$/ { block = "sh"; text = ""; next }
  /^```toml$/ { block = "toml"; text = ""; next }
  /^```$/ && block != "" {
    if (block == "sh" && index(text, "<<\047EOF_APPRISE\047")) {
      printf "%s", text > (dir "/apprise-recipe-" (++n) ".sh")
    } else if (block == "toml" && !table && index(text, "[[notify]]\nname = \"apprise\"\n") == 1 &&
               index(text, "halvora-apprise\", \"--config\"")) {
      table = 1
      printf "%s", text > (dir "/notify.toml")
    }
    block = ""
    next
  }
  block != "" { text = text $0 "\n" }
' "$source_dir/README.md"
[ -s "$test_dir/notify.toml" ] && [ -s "$test_dir/apprise-recipe-1.sh" ] ||
  { echo "$0: the README's Apprise recipe was not found" >&2; exit 1; }
echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' > "$stage/etc/fstab"
echo halvora-vm > "$stage/etc/hostname"
cat > "$stage/etc/systemd/system/halvora-vm-test.service" <<'UNIT'
[Unit]
Description=halvora package test
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/opt/halvora-test/guest_test.sh
StandardOutput=journal
StandardError=journal
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
UNIT
ln -sf /etc/systemd/system/halvora-vm-test.service "$stage/etc/systemd/system/multi-user.target.wants/halvora-vm-test.service"
# Nothing else takes dpkg's lock or the console meanwhile.
for unit in apt-daily.timer apt-daily-upgrade.timer serial-getty@ttyAMA0.service getty@tty1.service; do
  ln -sf /dev/null "$stage/etc/systemd/system/$unit"
done
rm -f "$work/root.img"
mke2fs -q -t ext4 -d "$stage" "$work/root.img" 3G
rm -rf "$stage"
mark "initrd and disk image" "$step"

# The machine. Its console is the serial port, written to a file; it powers
# off once the test is over, and qemu ends with it.
step=$SECONDS
serial=$work/serial.log
rm -f "$serial"
status=0
timeout "${HALVORA_VM_BOUND:-3600}" qemu-system-aarch64 -M virt -cpu cortex-a72 -smp 2 -m 1024 \
  -accel tcg,thread=multi -nographic -monitor none -serial "file:$serial" -no-reboot \
  -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
  -append "console=ttyAMA0 panic=-1 quiet loglevel=3" \
  -drive "file=$work/root.img,format=raw,if=virtio" -nic none || status=$?
mark "boot, test and power-off under emulation" "$step"

grep -a 'vm-test: ' "$serial" | sed 's/^.*vm-test: /  /' || true
boot=$(grep -a -m1 -o 'vm-test: kernel.*' "$serial" || true)
[ -n "$boot" ] || { echo "the guest never reached its test; the console's last lines:"; tail -30 "$serial"; }
echo "== time taken"
for entry in "${timings[@]}"; do printf '  %-44s %5d s\n' "${entry% *}" "${entry##* }"; done
printf '  %-44s %5d s\n' "all" "$((SECONDS - started))"
[ "$status" -eq 0 ] || { echo "qemu ended with status $status (124: past the bound)"; exit 1; }
grep -aq 'vm-test: done PASSED' "$serial"
