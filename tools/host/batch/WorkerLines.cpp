// The lines between a batch and its workers.
#include "batch/WorkerLines.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "batch/BatchReport.h"

namespace zirir::host {

namespace {

// ResultLine writes these words and ParseOutcome compares against them, so both directions follow
// a change made here.
const char* OutcomeText(RecordingResult::Outcome outcome)
{
    switch (outcome) {
    case RecordingResult::Outcome::Done:
        return "done";
    case RecordingResult::Outcome::Interrupted:
        return "interrupted";
    case RecordingResult::Outcome::Failed:
        break;
    }
    // Failed shares this return with a value outside the enumeration, so no path ends without a
    // text.
    return "failed";
}

bool ParseOutcome(const std::string& text, RecordingResult::Outcome& outcome)
{
    // An outcome left out of this list could still be written, but its line would come back as
    // Garbled.
    for (const RecordingResult::Outcome candidate :
         {RecordingResult::Outcome::Done, RecordingResult::Outcome::Failed,
          RecordingResult::Outcome::Interrupted})
        if (text == OutcomeText(candidate)) {
            outcome = candidate;
            return true;
        }
    return false;
}

template <typename Number> bool ParseWhole(const std::string& text, Number& number)
{
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    // The number must fill the whole text: "7x" stops at the x and is refused, as are a leading
    // space, a plus sign and a value too large for the type.
    return !text.empty() && error == std::errc() && stop == end;
}

// As %.17g writes it, "nan" and "-inf" among them.
bool ParseReal(const std::string& text, double& number)
{
    // On an empty text strtod stops at the terminator straight away, which the last test would
    // accept as 0.
    if (text.empty())
        return false;
    char* stop = nullptr;
    number = std::strtod(text.c_str(), &stop);
    return *stop == '\0';
}

} // namespace

std::string JobLine(size_t index)
{
    return std::to_string(index) + "\n";
}

// Checks the form only; ServeRecordings compares the index with the number of inputs.
bool ParseJobLine(const std::string& line, size_t& index)
{
    return ParseWhole(line, index);
}

std::string ResultLine(size_t index, const RecordingResult& result)
{
    // Three reals of at most 24 characters, a count of at most 20, three tabs and the terminator
    // make 96 bytes. Seventeen significant digits bring each double back exactly.
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%.17g\t%lld\t%.17g\t%.17g", result.audioSeconds,
                  static_cast<long long>(result.blocks), result.peakDbfs, result.wallSeconds);
    std::string line = std::to_string(index) + "\t" + OutcomeText(result.outcome) + "\t" + numbers +
                       "\t" + (result.stopsTheBatch ? "stop" : "go") + "\t" +
                       EscapeField(result.reason);
    // Notes come last because their number varies; the fields before them keep fixed positions.
    for (const std::string& note : result.notes)
        line += "\t" + EscapeField(note);
    return line + "\n";
}

std::string RefusalLine(const std::string& reason)
{
    return "!\t" + EscapeField(reason) + "\n";
}

WorkerLine ParseWorkerLine(const std::string& line)
{
    WorkerLine parsed;
    const std::vector<std::string> fields = SplitFields(line);
    if (fields.size() == 2 && fields[0] == "!") {
        parsed.kind = WorkerLine::Kind::Refusal;
        parsed.reason = fields[1];
        return parsed;
    }
    RecordingResult& result = parsed.result;
    long long blocks = 0;
    // A return from here leaves the kind Garbled, though the index and part of the result may
    // already be filled in.
    if (fields.size() < 8 || !ParseWhole(fields[0], parsed.index) ||
        !ParseOutcome(fields[1], result.outcome) || !ParseReal(fields[2], result.audioSeconds) ||
        !ParseWhole(fields[3], blocks) || !ParseReal(fields[4], result.peakDbfs) ||
        !ParseReal(fields[5], result.wallSeconds) || (fields[6] != "stop" && fields[6] != "go"))
        return parsed;
    result.blocks = blocks;
    result.stopsTheBatch = fields[6] == "stop";
    result.reason = fields[7];
    // With exactly eight fields this range is empty, and so are the notes.
    result.notes.assign(fields.begin() + 8, fields.end());
    parsed.kind = WorkerLine::Kind::Result;
    return parsed;
}

} // namespace zirir::host
