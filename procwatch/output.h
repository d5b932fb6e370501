// Standard output: where the lines go, and how a failed write ends the run.
#pragma once

#include <string_view>

#include "procwatch/status.h"

// Hands `line` over for stdout, unless a write has failed already; the
// first failure is kept. From any thread, without waiting for another,
// unless the thread's lines not yet written fill its 16 KiB; each thread's
// lines go out in the order it handed them.
void write_output(std::string_view line);
// Writes out the lines handed over, unless another thread is doing so, which
// then writes them too. Not ok, with "Failed to write standard output: ..."
// where this or an earlier write failed.
Status flush_output();
// Whether a write to stdout has failed.
bool output_failed();

// The one way out of a run whose steps ended with `run`: lines already
// printed reach stdout, `run`'s failure and then a failed write are written
// to stderr, and the exit status is 0 only where neither happened.
int finish_run(const Status& run);
