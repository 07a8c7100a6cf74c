// The audio file libraries of a build, one table per system (FileLibraries_linux.cpp,
// FileLibraries_windows.cpp) that the functions of AudioIo.h walk: another reader or writer is
// one more row and its file.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audiofile/AudioIo.h"

namespace zirir::host {

struct FileLibrary {
    const char* name;
    // What it reads: the extensions, lower case, that a batch looks for, and the open.
    std::set<std::string> (*readExtensions)();
    std::unique_ptr<AudioReader> (*open)(const std::filesystem::path& path, std::string& error);
    // What it writes: each container by its extension (none: it only reads), and the writer.
    std::vector<std::pair<std::string, Container>> writes;
    std::unique_ptr<AudioWriter> (*create)(StagedFile& file, const OutputFormat& format,
                                           std::string& error);
    int64_t (*mostFrames)(const OutputFormat& format);
};

// Each library's row, in its own file of audiofile/.
FileLibrary SndfileLibrary(); // Sndfile_linux.cpp
FileLibrary MmioLibrary();    // Mmio_windows.cpp

// This build's libraries, in the order they are tried; a container is written by the first that
// writes it.
const std::vector<FileLibrary>& FileLibraries();

// OpenAudioReader over `libraries`: the first library that opens the file reads it. When none
// does, the error told is that of the first library that reads files of its extension (the file
// is one of its own, and broken), else the first library's.
std::unique_ptr<AudioReader> OpenAudioReaderWith(const std::vector<FileLibrary>& libraries,
                                                 const std::filesystem::path& path,
                                                 std::string& error);

} // namespace zirir::host
