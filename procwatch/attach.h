// Attaching the probes: the cheapest way that the running kernel takes.
#pragma once

#include <string>

#include "procwatch/kernel.h"

// How the run learns that a CPU came online: from the probes' record of
// each bring-up, or, where that probe would not attach, from the list of
// online CPUs, read when a poll found nothing.
enum class CpuWatch { kBringUpRecords, kOnlineListWhenIdle };

// Attaches the start and exit probes: trampolines where `prefix` is known
// and the kernel takes them, else the syscall tracepoints. Not ok, with
// message C ("Failed to attach kprobes: START EXIT"), where neither way
// attaches both. Then the probe of CPU bring-ups, whose attach decides
// `cpus`.
Status attach_probes(Kernel& kernel, const std::string& prefix, CpuWatch& cpus);
