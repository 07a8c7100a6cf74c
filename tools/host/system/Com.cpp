// What COM means to the host on both systems: the class-object interface, an object's Release,
// HRESULTs as messages show them.
#include "system/Com.h"

#include <cstdio>

namespace zirir::host {

const ComGuid kClassFactoryInterface = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

std::string ResultText(long result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result) & 0xFFFFFFFFul);
    return text;
}

// Every COM object begins with IUnknown's table: QueryInterface, AddRef, Release (on 64-bit
// Windows, too, one calling convention).
void ReleaseObject(void* object)
{
    struct UnknownMethods {
        int32_t (*queryInterface)(void* self, const ComGuid* iid, void** object);
        uint32_t (*addRef)(void* self);
        uint32_t (*release)(void* self);
    };
    (*static_cast<const UnknownMethods* const*>(object))->release(object);
}

} // namespace zirir::host
