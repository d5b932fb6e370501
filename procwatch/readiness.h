// Telling a service manager that tracing has begun.
#pragma once

// A Type=notify service counts as started only now, so that what runs
// after `systemctl start` returns is seen. Outside systemd there is no
// socket to tell, and this does nothing; a failure is written to stderr
// and the run goes on.
void notify_ready();
