// Attaching the probes: the cheapest way that the running kernel takes.
#pragma once

#include "procwatch/kernel.h"
#include "procwatch/kernel_facts.h"

// How the run learns that a CPU came online: from the probes' record of
// each bring-up, or, where that probe would not attach, from the list of
// online CPUs, read when a poll found nothing.
enum class CpuWatch { kBringUpRecords, kOnlineListWhenIdle };

// Attaches the start and exit probes on every one of `entries`: trampolines
// where the program has them and the kernel takes them, else kprobes, with
// the exec tracepoint both ways; else the syscall tracepoints. Not ok, with
// message C ("Failed to attach kprobes: START EXIT", the last way's
// messages), where no way attaches both. Then the probe of CPU bring-ups,
// whose attach decides `cpus`.
Status attach_probes(Kernel& kernel, const EntryFunctions& entries,
                     CpuWatch& cpus);
