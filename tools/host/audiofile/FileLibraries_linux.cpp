// The audio file libraries of the Linux build.
#include "audiofile/FileLibraries.h"

namespace zirir::host {

const std::vector<FileLibrary>& FileLibraries()
{
    static const std::vector<FileLibrary> libraries = {SndfileLibrary()};
    return libraries;
}

std::string FileFormatsHelp()
{
    return "Any file libsndfile reads (WAV, FLAC, ...); other rates are resampled to 16 kHz.";
}

} // namespace zirir::host
