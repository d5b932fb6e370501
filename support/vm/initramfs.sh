# shellcheck shell=bash
# shellcheck disable=SC2154 # vm-run, which sources this, sets here, vmcache, kver, hroot, mods, modpath and load
# vm-run's initramfs: busybox, the guest's init and the modules it loads.
# Sourced by vm-run, whose die, here, hroot, mods, modpath and load it uses.

# make_initramfs BUSYBOX: the initramfs into initrd, kept in the cache and
# keyed by the init, the modules and the busybox, so that editing any of
# them builds it again.
make_initramfs() {
	local busybox=$1 init=$here/guest-init cache key stage a m f cpio
	[ -f "$init" ] || die "no $init"
	cache=$vmcache/$kver
	key=$({ cat "$init"; printf '%s\n' "$hroot" "${load[@]}"; md5sum <"$busybox"; } | md5sum | cut -c1-12)
	initrd=$cache/initrd-$key.cpio
	[ ! -s "$initrd" ] || return 0
	mkdir -p "$cache" || die "cannot create $cache"
	stage=$(mktemp -d) || die "mktemp failed"
	mkdir -p "$stage"/{bin,dev,proc,sys,newroot,lib/modules}
	cp "$busybox" "$stage/bin/busybox"
	cp "$init" "$stage/init" && chmod 755 "$stage/init"
	# What the init uses; a foreign busybox cannot list its applets here.
	for a in sh cat cp echo insmod ln ls mkdir mount poweroff rm sed switch_root \
		chroot sync tar tr uname; do
		ln -s busybox "$stage/bin/$a"
	done
	printf '%s\n' "${load[@]}" >"$stage/lib/modules/load"
	for m in "${load[@]}"; do
		f=$mods/${modpath[$m]}
		case $f in
		*.ko) cat "$f" ;;
		*.xz) xz -dc "$f" 2>/dev/null || /bin/busybox xzcat "$f" ;;
		*.zst) zstd -qdc "$f" || die "install zstd" ;;
		*.gz) gzip -dc "$f" ;;
		*) die "cannot unpack $f" ;;
		esac >"$stage/lib/modules/$m.ko" || { rm -rf "$stage"; die "cannot unpack $f"; }
	done
	if command -v cpio >/dev/null; then cpio=(cpio); else cpio=(/bin/busybox cpio); fi
	(cd "$stage" && find . | "${cpio[@]}" -o -H newc) >"$initrd.$$" 2>/dev/null &&
		mv "$initrd.$$" "$initrd" || { rm -rf "$stage" "$initrd.$$"; die "building the initramfs failed"; }
	rm -rf "$stage"
}
