// Call sequences: the steps a host and an effect can take, one line of text each, the generator
// that draws a sequence from a seed, and what the runner and the comparison both write and read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zirir::differential {

// A small generator that gives the same numbers on every compiler (splitmix64).
class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint64_t Next();
    uint32_t Below(uint32_t bound); // 0 .. bound-1
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    template <typename T, size_t N> const T& Pick(const T (&items)[N])
    {
        return items[Below(static_cast<uint32_t>(N))];
    }

private:
    uint64_t m_state;
};

// One step, written "verb key=value key=value": the first line of a sequence is its "setup"
// (the process's sound device and the main thread's apartment), which a shortened sequence keeps.
struct Step {
    std::string verb;
    std::vector<std::pair<std::string, std::string>> args;

    std::string Arg(const std::string& key, const std::string& otherwise = {}) const;
    void Set(const std::string& key, const std::string& value);
    std::string Text() const;
};

// Throws std::invalid_argument naming the line that is not a step.
Step ParseStep(const std::string& line);
std::vector<Step> ParseSteps(const std::string& text);
std::string StepsText(const std::vector<Step>& steps);

std::vector<Step> GenerateSequence(uint64_t seed);

// The sound devices a sequence's setup can ask for, as ALSA configurations.
std::string SoundConfiguration(const std::string& device);

// A text inside a transcript line: quoted, with line ends, quotes, backslashes and other control
// characters escaped, so that every text stays on one line.
std::string Quoted(const std::string& text);

// 64-bit FNV-1a, the hash a transcript gives for a dump file.
uint64_t Fnv1a(const std::string& bytes);
std::string Hex64(uint64_t value);

// What a transcript says of a file of the dump folder: its size and hash, or that it is missing.
std::string DumpFacts(const std::string& bytes, bool exists);

// The line a runner writes for each dump file still open when its process ends, which the
// comparison completes with DumpFacts once the process is gone: "open-at-exit LABEL PATH".
constexpr const char* kOpenAtExit = "open-at-exit";

// The lines that open and close a whole transcript: "sequence of N steps" first, N as the runner
// was given them, and "exit" once the sequence has ended, after which only debugger texts of the
// process's end come.
std::string SequenceHeader(size_t steps);
constexpr const char* kExitLine = "exit";

// Why `lines` are not the whole transcript of a run of `steps` steps, in a few words; empty when
// they are. A run that did not get through says nothing of the build, whatever the other did.
std::string TranscriptProblem(const std::vector<std::string>& lines, size_t steps);

// What starts a debugger text's line: "D ", the thread and the text, quoted.
constexpr const char* kDebuggerTextTag = "D ";

// What starts a step's standard-output line: "S " and the text, quoted.
constexpr const char* kStandardOutputTag = "S ";

} // namespace zirir::differential
