#include "procwatch/stop_signals.h"

#include <csignal>

void handle_stop_signals(void (*handler)(int)) {
  std::signal(SIGINT, handler);
  std::signal(SIGTERM, handler);
}
