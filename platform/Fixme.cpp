// The fixme trace: one line on standard error per unimplemented call, when asked for.
#include "Fixme.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zirir::platform {

void Fixme(const char* format, ...)
{
    const char* wanted = std::getenv("ZIRIR_PLATFORM_FIXME");
    if (wanted == nullptr || wanted[0] == 0 || std::strcmp(wanted, "0") == 0)
        return;
    // One write of the whole line, so that lines of several threads do not interleave.
    char line[512];
    const int prefix = std::snprintf(line, sizeof line, "fixme:platform:");
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, args);
    va_end(args);
    std::strcat(line, "\n");
    std::fputs(line, stderr);
}

std::string GuidText(REFGUID guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

} // namespace zirir::platform
