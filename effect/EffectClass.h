// The class of the effect the library hosts, in whichever type a caller lays a GUID out in: the
// library's CLSID_TeppApo (ApoInterfaces.h) and a host, which sees no platform header of ours,
// name the one class from here.
#pragma once

namespace zirir {

template <typename Guid> constexpr Guid EffectClassId()
{
    return {0xAA4CE0BA, 0xE016, 0x4FE4, {0xB4, 0x4C, 0x3E, 0x42, 0x08, 0x10, 0x03, 0x00}};
}

} // namespace zirir
