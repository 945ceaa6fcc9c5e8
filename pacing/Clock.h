// The clock every wait between the module and its companions reads: the performance counter,
// which is one clock for every process of the machine, so that a time one process writes
// into memory they share another can compare with its own.
#pragma once

#include <cstdint>

namespace pacing {
// Now, in ticks of the performance counter. [any thread]
int64_t Now();
// Microseconds to ticks and back, with the counter's frequency read once.
int64_t TicksFromMicroseconds(int64_t us);
int64_t MicrosecondsFromTicks(int64_t ticks);
// Ticks as whole microseconds, from 0 (a clock gone back) to `most`: for a cost measured
// from two readings, kept in 32 bits.
uint32_t ClampedMicroseconds(int64_t ticks, uint32_t most);
}  // namespace pacing
