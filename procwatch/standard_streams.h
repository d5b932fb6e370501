// Descriptors 0 to 2, which the run writes its lines and messages to.
#pragma once

// Holds each of descriptors 0 to 2 that is closed at start, so that nothing
// the run opens (BCC's epoll set, the probe file, a BPF map) takes its
// number and receives the lines: /dev/null opened read-only, so that a
// write to a stdout or stderr that was closed still fails, as EBADF.
void hold_standard_descriptors();
