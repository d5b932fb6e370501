// The signals that stop the run.
#pragma once

// Makes SIGINT and SIGTERM call `handler`. SIGTERM too, so kill, timeout
// and service managers get buffered lines flushed and the probes released.
void handle_stop_signals(void (*handler)(int));
