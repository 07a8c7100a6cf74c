// The recordings of a batch: gathered from files, folders and lists, each mapped to its output
// below the output folder, refused where two would give one output, and split into shards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <set>
#include <string>
#include <vector>

namespace zirir::host {

struct BatchInput {
    std::filesystem::path source; // as given or found: what messages and the report name
    // Its path relative to the folder or list it came from, '/'-separated: the output mirrors it
    // and its shard follows from it.
    std::string key;
    std::filesystem::path output; // below the output folder, with the output format's extension
    uintmax_t bytes = 0;          // its size where it could be read, for the order of the work
    std::string refusal;          // why it is refused before anything runs; empty: it is processed
};

struct GatherOptions {
    std::filesystem::path outputDirectory;
    std::string outputExtension;           // ".wav"
    std::set<std::string> audioExtensions; // what a folder is searched for: ".wav", ".flac", ...
    bool namesIgnoreCase = false;          // two outputs differing in case only are one file
    std::istream* standardInput = nullptr; // for @-
};

// Every INPUT argument (a file, a folder searched recursively, @LIST or @- for standard input)
// as its recordings, in a stable order (by key). A folder without recordings, an unreadable list
// or folder, a FIFO or device, and every input whose output another's would take are refused
// here, the last naming both.
std::vector<BatchInput> GatherInputs(const std::vector<std::string>& arguments,
                                     const GatherOptions& options);

// "cannot read 'in/a.wav': it is a FIFO, not a file" for a FIFO, a socket or a device, which
// would hold whoever opened it; empty for anything else.
std::string RefusalOfSpecialFile(const std::filesystem::path& source);

// Part `index` of `count` disjoint parts: a rule on the key alone, so that every machine given the
// same inputs, found in whatever order, takes the same part of them.
struct Shard {
    uint32_t index = 0;
    uint32_t count = 1;
};
bool InShard(const std::string& key, const Shard& shard);

// Reads "I/N" (0 <= I < N); false with `error` saying what is wrong.
bool ParseShard(const std::string& text, Shard& shard, std::string& error);

} // namespace zirir::host
