# shellcheck shell=bash
# shellcheck disable=SC2154 # vm-run, which sources this, sets here and vmcache
# vm-run's guest kernel: which one, where its trees lie, and the modules
# its init loads. Sourced by vm-run, whose die, hroot and kimage it uses.

# find_kernel RELEASE: the kernel to boot (RELEASE, or the root's only one,
# or else this release's stock kernel, fetched) into kver, and where its
# /boot, /lib/modules and /usr/src lie as the guest sees them into kroot:
# the root for an installed kernel, the cache for a fetched one, whose
# trees the guest's init grafts into place. mods: its modules' directory
# as the host sees it.
find_kernel() {
	local hint
	kver=$1
	if [ -z "$kver" ] && [ -n "$hroot" ]; then
		kver=$(cd "$hroot/boot" 2>/dev/null && ls vmlinu[xz]-* 2>/dev/null | sed "s/^vmlinu[xz]-//")
		[ -n "$kver" ] && [ "$(wc -l <<<"$kver")" = 1 ] ||
			die "no single kernel in $hroot/boot; name one in PROCWATCH_VM_KERNEL"
	elif [ -z "$kver" ]; then
		kver=$("$here/fetch-kernel" stock)
		case $? in
		0) ;;
		# Nothing to boot here, which callers count as a skip.
		77) echo "vm-run: no stock kernel could be fetched or found cached" >&2; exit 77 ;;
		*) die "cannot fetch the stock kernel (see above); name an installed release in PROCWATCH_VM_KERNEL" ;;
		esac
	fi
	case $kver in *[!A-Za-z0-9.+_-]*) die "PROCWATCH_VM_KERNEL='$kver' is not a kernel release" ;; esac
	kimage=$(cd "$hroot/boot" 2>/dev/null && ls "vmlinuz-$kver" "vmlinux-$kver" 2>/dev/null | head -1)
	if [ -n "$kimage" ] && [ -d "$hroot/lib/modules/$kver/kernel" ]; then
		kroot=
		hint="install linux-headers-$kver${hroot:+ into $hroot}"
	elif [ -z "$hroot" ] && [ -f "$vmcache/kernels/$kver/complete" ]; then
		kroot=$(cd "$vmcache/kernels/$kver/root" && pwd -P) || die "cannot enter $vmcache/kernels/$kver"
		kimage=$(cd "$kroot/boot" && ls "vmlinuz-$kver" "vmlinux-$kver" 2>/dev/null | head -1)
		hint="fetch it again: rm -r $vmcache/kernels/$kver; support/vm/fetch-kernel"
	else
		die "no kernel $kver in ${hroot:-}/boot and ${hroot:-}/lib/modules${hroot:+,} nor fetched into $vmcache/kernels: run support/vm/fetch-kernel (stock or backports) and set PROCWATCH_VM_KERNEL to the release it prints"
	fi
	case $kroot in *[!A-Za-z0-9./+_-]*) die "move the cache ($kroot) to a plain path" ;; esac
	mods=$hroot$kroot/lib/modules/$kver
	[ -f "$mods/modules.dep" ] && [ -f "$mods/modules.builtin" ] ||
		die "no modules.dep or modules.builtin in $mods: run depmod $kver"
	local build source
	build=$(inroot "$mods/build") source=$(inroot "$mods/source")
	[ -L "$mods/source" ] || [ -e "$mods/source" ] || source=$build
	[ -f "$build/include/generated/autoconf.h" ] && [ -f "$source/include/linux/sched.h" ] ||
		die "no kernel headers for $kver ($mods/build): $hint"
}

# inroot PATH: a path inside the kernel's tree, with an absolute symlink
# read as the guest will see it.
inroot() {
	local t
	if [ -L "$1" ]; then
		t=$(readlink "$1")
		case $t in /*) echo "$hroot$kroot$t" ;; *) echo "$(dirname "$1")/$t" ;; esac
	else
		echo "$1"
	fi
}

# read_modules: the kernel's modules (modpath, moddeps) and built-ins.
declare -A modpath moddeps builtin loaded
load=()
read_modules() {
	local m deps n
	while read -r m; do modname "$m" && builtin[$n]=1; done <"$mods/modules.builtin"
	while IFS=: read -r m deps; do
		modname "$m" && modpath[$n]=$m moddeps[$n]=$deps
	done <"$mods/modules.dep"
}
# The module name of a path in modules.dep, into $n.
modname() { n=${1##*/} n=${n%%.ko*} n=${n//-/_}; }
# need MODULE [optional]: adds MODULE to load, after those it depends on;
# a built-in one needs no loading.
need() {
	local n d
	modname "$1"
	[ -z "${loaded[$n]:-}" ] || return 0
	[ -z "${builtin[$n]:-}" ] || { loaded[$n]=1; return 0; }
	if [ -z "${modpath[$n]:-}" ]; then
		[ -n "${2:-}" ] && return 0
		die "module $n is neither built into $kver nor listed in $mods/modules.dep"
	fi
	loaded[$n]=1
	for d in ${moddeps[$n]}; do need "${d##*/}"; done
	load+=("$n")
}
