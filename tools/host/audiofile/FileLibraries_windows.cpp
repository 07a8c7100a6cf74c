// The audio file libraries of the Windows build.
#include "audiofile/FileLibraries.h"

namespace zirir::host {

const std::vector<FileLibrary>& FileLibraries()
{
    static const std::vector<FileLibrary> libraries = {MmioLibrary()};
    return libraries;
}

std::string FileFormatsHelp()
{
    return "This build reads and writes 16 kHz WAV only (convert other files first, e.g. with\n"
           "`sox in.flac -r 16000 out.wav`).";
}

} // namespace zirir::host
