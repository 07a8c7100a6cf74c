// Windows only: what a module calls through its import table, seen by swapping the slot.
#pragma once

namespace zirir::test {

// Points the module's import slot for KERNEL32!`function` at `replacement` and returns what it
// pointed to before. Throws when the module imports no such function.
void* SwapKernel32Import(void* module, const char* function, void* replacement);

} // namespace zirir::test
