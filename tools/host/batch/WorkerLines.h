// What a batch and its worker processes say over a worker's socket, one line each way: the batch
// sends the number of an input; the worker answers with that recording's result, or with why it
// can serve none at all.
#pragma once

#include <cstddef>
#include <string>

#include "batch/Recording.h"

namespace zirir::host {

// "7\n"
std::string JobLine(size_t index);
// False for what is no job line (without its line end).
bool ParseJobLine(const std::string& line, size_t& index);

// "7\tdone\t3\t60\t-6.02\t0.41\tgo\tREASON[\tNOTE...]\n", the fields escaped as in the report.
std::string ResultLine(size_t index, const RecordingResult& result);
// "!\tREASON\n": the worker cannot serve (its drive C cannot be made), and ends.
std::string RefusalLine(const std::string& reason);

struct WorkerLine {
    enum class Kind { Result, Refusal, Garbled };
    Kind kind = Kind::Garbled;
    size_t index = 0; // of a result
    RecordingResult result;
    std::string reason; // of a refusal
};
// A line the worker sent, without its line end; Garbled for anything ResultLine and RefusalLine do
// not write.
WorkerLine ParseWorkerLine(const std::string& line);

} // namespace zirir::host
