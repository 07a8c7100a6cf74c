// What every reader of RIFF files (WAV, RF64) checks in a chunk's header.
#pragma once

#include <cstdint>

namespace zirir::host {

// The sizes writers of unfinished streams leave in a header: none of them is a length, and the
// chunk runs to the end of the file.
inline bool IsOpenChunkSize(uint64_t size)
{
    return size == 0 || size == 0xFFFFFFFF || size == 0x7FFFFFFF;
}

} // namespace zirir::host
