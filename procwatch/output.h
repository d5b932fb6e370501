// Standard output: where the lines go, and how a failed write ends the run.
#pragma once

#include <string_view>

#include "procwatch/status.h"

// Writes `line` to stdout, unless a write has failed already; the first
// failure is kept.
void write_output(std::string_view line);
// Flushes stdout. Not ok, with "Failed to write standard output: ..."
// where this or an earlier write failed.
Status flush_output();
// Whether a write to stdout has failed.
bool output_failed();

// The one way out of a run whose steps ended with `run`: lines already
// printed reach stdout, `run`'s failure and then a failed write are written
// to stderr, and the exit status is 0 only where neither happened.
int finish_run(const Status& run);
