// Counts the process's heap allocations while counting is on (operator new and malloc replaced
// in the test executable; Linux only: a Windows DLL keeps its own allocator).
#pragma once

namespace zirir::test {

bool AllocationCountingAvailable();
void StartCountingAllocations();
// Stops and returns the allocations counted since the start.
long StopCountingAllocations();

} // namespace zirir::test
