// Shared helpers of the batch tests.
#include "BatchSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Files.h"
#include "ToolsSupport.h"

namespace zirir::test {

namespace {

// Appends the low bytes of value, least significant first, and drops the rest: 0x1234 in 2 bytes
// becomes 34 12. Callers shift the bits they want down to the bottom first.
void PutLe(std::string& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Splits and unescapes in one pass, so an escaped tab stays inside its field while a raw one
// starts the next. An empty line still gives one empty field, so fields[0] exists for every
// caller. A lone backslash at the end of the line is kept as it is.
std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\t') {
            fields.emplace_back();
        } else if (line[i] == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            fields.back() += line[i];
        }
    }
    return fields;
}

} // namespace

void WriteRecording(const std::filesystem::path& path, Kind kind, int channels, int rate,
                    size_t frames, uint32_t seed, int first)
{
    std::vector<int32_t> samples(frames * static_cast<size_t>(channels));
    // Unsigned arithmetic wraps, so a seed gives the same samples on every platform; the + 1 keeps
    // seed 0 from starting at state 0.
    uint32_t state = seed * 2654435761u + 1;
    for (int32_t& sample : samples) {
        state = state * 1664525u + 1013904223u;
        // A quarter of full scale, so that no effect clips.
        sample = static_cast<int32_t>(state) >> 2;
    }
    // Set after the noise and not scaled down. The factor puts the mark in the upper 16 bits,
    // which Wav16 keeps: 5 becomes 327680, and shifting that right by 16 gives 5 again. The mark
    // must fit a signed 16-bit value, or the product overflows.
    if (first != 0 && !samples.empty())
        samples[0] = first * 65536;
    std::filesystem::create_directories(path.parent_path());
    std::string data;
    switch (kind) {
    case Kind::Wav16:
        for (const int32_t sample : samples)
            PutLe(data, static_cast<uint32_t>(sample) >> 16, 2);
        return WriteWav(path, 1, false, channels, rate, 16, data);
    // The upper 24 of the 32 bits are kept, so all formats carry the same noise at different
    // precision.
    case Kind::Wav24:
        for (const int32_t sample : samples)
            PutLe(data, static_cast<uint32_t>(sample) >> 8, 3);
        return WriteWav(path, 1, false, channels, rate, 24, data);
    case Kind::WavFloat:
        for (const int32_t sample : samples) {
            // Dividing by 2 to the 31st maps full scale to 1.0, so the noise lies within a quarter
            // either side of zero.
            const float value = static_cast<float>(sample) / 2147483648.0f;
            uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            PutLe(data, bits, 4);
        }
        return WriteWav(path, 3, false, channels, rate, 32, data);
    case Kind::Flac24:
    case Kind::Aiff16:
        return WriteWithSndfile(path, kind, channels, rate, samples);
    }
}

ProgramResult RunBatch(const std::vector<std::string>& args, const std::filesystem::path& directory,
                       const std::vector<std::pair<std::string, std::string>>& environment)
{
    std::vector<std::string> batch = {"batch"};
    batch.insert(batch.end(), args.begin(), args.end());
    return RunHost(batch, directory, environment);
}

ReportRows ReadReport(const std::filesystem::path& path)
{
    ReportRows rows;
    std::istringstream lines(ReadFileBytes(path));
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line)) {
        std::vector<std::string> fields = SplitTabs(line);
        // Rows are keyed by input, so a repeated input replaces the earlier row; CountRows is what
        // reveals repeats.
        rows[fields[0]] = fields;
    }
    return rows;
}

ReportRows WithoutWallTime(ReportRows rows)
{
    // The field is emptied rather than erased, so the reason stays at index 7.
    for (auto& [input, fields] : rows)
        if (fields.size() > 6)
            fields[6].clear();
    return rows;
}

size_t CountRows(const std::filesystem::path& path)
{
    const std::string text = ReadFileBytes(path);
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // One line end belongs to the header: three line ends mean two rows. An empty report gives 0
    // instead of wrapping below zero.
    return lines > 0 ? lines - 1 : 0;
}

std::map<std::string, std::string> FilesBelow(const std::filesystem::path& root)
{
    std::map<std::string, std::string> files;
    std::error_code error;
    // With the error code, a root that does not exist gives an empty map instead of an exception.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error))
        if (entry.is_regular_file() &&
            entry.path().filename().string().rfind("batch-report", 0) != 0 &&
            entry.path().filename().string().rfind(".batch-report", 0) != 0)
            files[std::filesystem::relative(entry.path(), root).generic_string()] =
                ReadFileBytes(entry.path());
    return files;
}

std::string OnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::error_code error;
        const std::filesystem::path candidate = std::filesystem::path(folder) / program;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate.string();
    }
    return program;
}

testing::AssertionResult SameFiles(const std::map<std::string, std::string>& actual,
                                   const std::map<std::string, std::string>& expected)
{
    std::string differ;
    for (const auto& [name, bytes] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end())
            differ += " " + name + " (missing)";
        else if (found->second != bytes)
            differ += " " + name + " (other bytes)";
    }
    // The first pass sees expected names only, so files found only in actual need this second one.
    for (const auto& [name, bytes] : actual)
        if (expected.count(name) == 0)
            differ += " " + name + " (not expected)";
    if (differ.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "files that differ:" << differ;
}

std::string QuotedAfter(const std::string& text, const std::string& prefix)
{
    const size_t at = text.find(prefix + "'");
    if (at == std::string::npos)
        return {};
    // Skips the prefix and its opening quote: for "go to '/tmp/x'" with prefix "go to ", start is
    // 7 and the closing quote at 13, which leaves the six characters of /tmp/x. Without a closing
    // quote, the rest of the text is returned.
    const size_t start = at + prefix.size() + 1;
    return text.substr(start, text.find('\'', start) - start);
}

} // namespace zirir::test
