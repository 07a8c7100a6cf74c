// The platform layer's opt-in trace of calls it does not implement, as Wine's "fixme" lines.
#pragma once

#include <string>

#include "WinTypes.h"

namespace zirir::platform {

// With ZIRIR_PLATFORM_FIXME set to anything but "" or "0" in the environment, writes
// "fixme:platform:" and the formatted text as one line to standard error; otherwise nothing.
// Read at every call, which comes only on the paths that stand in for a missing service.
__attribute__((visibility("hidden"), format(printf, 1, 2))) void Fixme(const char* format, ...);

// "{AA4CE0BA-E016-4FE4-B44C-3E4208100300}", for naming an interface or class in a fixme line.
__attribute__((visibility("hidden"))) std::string GuidText(REFGUID guid);

} // namespace zirir::platform
