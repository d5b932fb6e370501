#include "procwatch/readiness.h"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "procwatch/status.h"

void notify_ready() {
  int notified = sd_notify(0, "READY=1");
  if (notified < 0) {
    complain(std::string("Failed to notify systemd: ") +
             std::strerror(-notified));
  }
}
