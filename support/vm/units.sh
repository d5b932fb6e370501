# shellcheck shell=bash
# The systemd units of vm-run --systemd, which the guest's init copies into
# /etc/systemd/system: the command runs as a service once basic.target is
# up, and the guest powers off when it ends.

# write_units DIR
write_units() {
	cat >"$1/vm-run.target" <<-'UNIT'
	[Unit]
	Description=vm-run command
	Requires=vm-run.service
	AllowIsolate=yes
	UNIT
	cat >"$1/vm-run.service" <<-'UNIT'
	[Unit]
	Description=vm-run command
	SuccessAction=poweroff-force
	FailureAction=poweroff-force

	[Service]
	Type=oneshot
	TimeoutStartSec=infinity
	StandardOutput=journal+console
	ExecStart=/bin/sh -c 'cd /run/vmresults && echo "vm-init: running the command" && /bin/sh cmd </dev/null >stdout 2>stderr; rc=$$?; echo "vm-init: the command exited with $$rc"; echo $$rc >status'
	UNIT
}
