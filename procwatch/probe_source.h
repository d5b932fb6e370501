// Reading the probe program's source: which files root may compile into
// the kernel.
#pragma once

#include <string>

#include "procwatch/status.h"

// Reads the probe program from `path` into `program`. Not ok where the file
// is refused ("Failed to open PATH") or cannot be read ("Failed to read
// PATH").
Status read_probe_source(const std::string& path, std::string& program);
