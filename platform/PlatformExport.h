// How the platform library exports its services: under names with the project's prefix only. ELF
// resolves a name process-wide, so an exported Sleep or WriteFile would let a program's own
// function of that name take the place of ours. Our sources keep the Windows names; each
// declaration binds its name to the prefixed one (ZirirPlatform.map gives them a version node).
#pragma once

#include "ZirirPlatform.h"

// After a Windows call's declarator: exported as "Zirir" followed by its name.
#define ZIRIR_PLATFORM_EXPORT(name) __asm__("Zirir" #name) ZIRIR_PLATFORM_API
