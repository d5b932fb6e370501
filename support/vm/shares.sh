# shellcheck shell=bash
# shellcheck disable=SC2154 # vm-run, which sources this, sets virtio, share_dirs and share_modes
# vm-run's 9p shares: host directories that the guest mounts at their own
# paths. Sourced by vm-run, whose die and virtio it uses.

# share DIR TAG [,readonly=on]: the QEMU options of one 9p share, one word
# a line.
share() {
	if [ "$virtio" = ccw ]; then
		printf '%s\n' -fsdev "local,id=fs-$2,path=$1,security_model=none,multidevs=remap${3:-}" \
			-device "virtio-9p-ccw,fsdev=fs-$2,mount_tag=$2"
	else
		printf '%s\n' -virtfs "local,path=$1,mount_tag=$2,security_model=none,multidevs=remap${3:-}"
	fi
}

# share_all: the QEMU options of share_dirs (with share_modes, ro or rw)
# into virtfs, and the guest init's list of them (tag:path:mode, comma
# separated) into shares. Mounted in path order, so that a directory
# inside another share is mounted over it, not hidden by it.
share_all() {
	local order i d ro
	order=$(for i in "${!share_dirs[@]}"; do echo "${share_dirs[$i]} $i"; done | LC_ALL=C sort | cut -d' ' -f2)
	shares='' virtfs=()
	for i in $order; do
		d=${share_dirs[$i]}
		case $d in *[!A-Za-z0-9./+_-]*) die "$d has a name the guest cannot be told; use a plain path" ;; esac
		shares+=${shares:+,}share$i:$d:${share_modes[$i]}
		ro=
		[ "${share_modes[$i]}" = ro ] && ro=,readonly=on
		mapfile -t -O "${#virtfs[@]}" virtfs < <(share "$d" "share$i" "$ro")
	done
}
