// The steps' text form and the generator of call sequences.
#include "Sequence.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace zirir::differential {

// Each call adds a fixed odd step to m_state and then scrambles a copy of it, which is the
// SplitMix64 generator. All arithmetic is unsigned and wraps at 64 bits, so a given start state
// yields the same run of numbers everywhere. Changing a constant changes what every seed
// generates.
uint64_t Random::Next()
{
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t Random::Below(uint32_t bound)
{
    // The result lies in 0 to bound - 1. A bound of zero gives 0 without dividing, and without
    // using up a number from Next.
    return bound == 0 ? 0 : static_cast<uint32_t>(Next() % bound);
}

std::string Step::Arg(const std::string& key, const std::string& otherwise) const
{
    // The first match wins, and a key present with an empty value returns that empty value, not
    // the fallback.
    for (const auto& [name, value] : args)
        if (name == key)
            return value;
    return otherwise;
}

void Step::Set(const std::string& key, const std::string& value)
{
    for (auto& [name, existing] : args)
        if (name == key) {
            // An existing key keeps its place in the list, so setting it again does not reorder
            // the step's text.
            existing = value;
            return;
        }
    args.emplace_back(key, value);
}

// ParseStep reads this form back as long as no key or value contains white space and no key
// contains "=". A step looks like "release instance=null".
std::string Step::Text() const
{
    std::string text = verb;
    for (const auto& [name, value] : args)
        text += " " + name + "=" + value;
    return text;
}

Step ParseStep(const std::string& line)
{
    std::istringstream words(line);
    Step step;
    // Any first word is accepted as the verb; whether it means something is not checked here.
    if (!(words >> step.verb))
        throw std::invalid_argument("an empty step");
    std::string word;
    while (words >> word) {
        // Only the first "=" divides the word, so "a=b=c" gives the key "a" and the value "b=c".
        // An empty value is accepted, an empty key is not.
        const size_t equals = word.find('=');
        if (equals == std::string::npos || equals == 0)
            throw std::invalid_argument("not a step: " + line);
        step.args.emplace_back(word.substr(0, equals), word.substr(equals + 1));
    }
    return step;
}

std::vector<Step> ParseSteps(const std::string& text)
{
    std::vector<Step> steps;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // getline leaves the "\r" of a Windows line end in place; without this it would become
        // part of the text that is parsed.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The blank test comes first, so line[0] is read only when the line has a character. A "#"
        // marks a comment only in the first column.
        if (line.find_first_not_of(' ') == std::string::npos || line[0] == '#')
            continue;
        steps.push_back(ParseStep(line));
    }
    // Checked after parsing, so a malformed line anywhere is reported before a missing setup. Text
    // with no steps at all is refused too.
    if (steps.empty() || steps.front().verb != "setup")
        throw std::invalid_argument("a sequence starts with its setup step");
    return steps;
}

std::string StepsText(const std::vector<Step>& steps)
{
    std::string text;
    for (const Step& step : steps)
        text += step.Text() + "\n";
    return text;
}

namespace {

// Results an effect may give: success, the odd successes, and failures of several kinds.
const char* const kResults[] = {"0x00000000", "0x00000001", "0x7fffffff", "0x80004005",
                                "0x80070057", "0x887d0001", "0x887d0003", "0x80000000"};

std::string Number(uint32_t value)
{
    return std::to_string(value);
}

std::string AnyResult(Random& random)
{
    // kResults contains success as well, so success comes up more often than the first chance
    // alone suggests.
    return random.Chance(60) ? "0x00000000" : random.Pick(kResults);
}

std::string AnyOutput(Random& random)
{
    // Two cases in six each go to "copy" and "special", one each to "mix" and "nothing".
    switch (random.Below(6)) {
    case 0:
    case 1:
        return "copy";
    case 2:
    case 3:
        return "special:" + Number(random.Below(64));
    case 4:
        return "mix:" + Number(random.Below(8));
    default:
        return "nothing";
    }
}

std::string AnyFlags(Random& random)
{
    static const char* const kFlags[] = {"0", "1", "2", "0x12345678"};
    return random.Chance(70) ? "keep" : random.Pick(kFlags);
}

std::string AnyStores(Random& random)
{
    // "none" stands twice to double its weight.
    static const char* const kStores[] = {"none", "none", "call", "keep", "thread", "call-keep"};
    return random.Pick(kStores);
}

Step Register(Random& random)
{
    Step step{"register", {}};
    step.Set("init", random.Chance(90) ? "0x00000000" : random.Pick(kResults));
    step.Set("lock", AnyResult(random));
    step.Set("unlock", AnyResult(random));
    step.Set("rt", random.Chance(95) ? "yes" : "no");
    step.Set("config", random.Chance(95) ? "yes" : "no");
    step.Set("stores", AnyStores(random));
    step.Set("output", AnyOutput(random));
    step.Set("flags", AnyFlags(random));
    return step;
}

// One key of every class's behaviour changed, for the instances created from now on.
Step Behave(Random& random)
{
    Step step{"behave", {}};
    switch (random.Below(7)) {
    case 0:
        step.Set("init", AnyResult(random));
        break;
    case 1:
        // Picked straight from kResults, without AnyResult's bias to success, so that a changed
        // lock or unlock mostly fails or gives an odd success.
        step.Set("lock", random.Pick(kResults));
        break;
    case 2:
        step.Set("unlock", random.Pick(kResults));
        break;
    case 3:
        step.Set(random.Chance(50) ? "rt" : "config", random.Chance(50) ? "yes" : "no");
        break;
    case 4:
        step.Set("stores", AnyStores(random));
        break;
    case 5:
        step.Set("output", AnyOutput(random));
        break;
    default:
        step.Set("flags", AnyFlags(random));
        break;
    }
    return step;
}

std::string AnyInput(Random& random)
{
    // Of ten draws, four give "random", two "ramp" (8 and 9, by the default) and one each the
    // other kinds.
    switch (random.Below(10)) {
    case 0:
    case 1:
    case 2:
    case 3:
        return "random:" + Number(random.Below(1u << 30));
    case 4:
        return "extremes:" + Number(random.Below(64));
    case 5:
        return "rounding:" + Number(random.Below(64));
    case 6:
        return "silence";
    case 7:
        return random.Chance(50) ? "full-neg" : "full-pos";
    default:
        return "ramp:" + Number(random.Below(1u << 20));
    }
}

Step Process(Random& random)
{
    static const char* const kRecords[] = {"no-input", "no-loopback", "no-both", "no-data",
                                           "null",     "all-null",    "bogus"};
    static const char* const kOutputs[] = {"null", "misaligned", "alias"};
    Step step{"process", {}};
    step.Set("record", random.Chance(75) ? "full" : random.Pick(kRecords));
    step.Set("in", AnyInput(random));
    // Either 0 or an offset from 1 to 3.
    step.Set("at", random.Chance(85) ? "0" : Number(1 + random.Below(3)));
    step.Set("out", random.Chance(88) ? "aligned" : random.Pick(kOutputs));
    step.Set("instance", random.Chance(80) ? "null" : "bogus");
    return step;
}

Step Initialise(Random& random)
{
    static const char* const kSlots[] = {"none", "null", "value"};
    static const char* const kHolds[] = {"both", "mic", "dsp"};
    Step step{"init", {}};
    step.Set("slot", random.Pick(kSlots));
    // "hold" and "holder" are set together or not at all.
    if (random.Chance(12)) {
        step.Set("hold", random.Pick(kHolds));
        step.Set("holder", random.Chance(50) ? "exclusive" : "shared");
    }
    return step;
}

Step Stateless(Random& random)
{
    // GenerateSequence also draws these steps while the library is unloaded.
    switch (random.Below(5)) {
    case 0:
        return {"api-version", {}};
    case 1:
        return {"get-version", {}};
    case 2: {
        static const char* const kSizes[] = {"aligned", "aligned", "misaligned", "null"};
        return {"get-size", {{"size", random.Pick(kSizes)}}};
    }
    case 3:
        return {"set-config",
                {{"instance", random.Chance(50) ? "null" : "bogus"},
                 {"config", random.Chance(50) ? "null" : "bogus"}}};
    default:
        return {"get-config",
                {{"instance", random.Chance(50) ? "null" : "bogus"},
                 {"config", random.Chance(50) ? "null" : "buffer"}}};
    }
}

// Which of the host's threads a call runs on: mostly the main thread, sometimes one of two
// workers, each with its own apartment (or none) from its first call on.
void OnSomeThread(Random& random, Step& step, std::string (&workerCom)[2])
{
    // A step left without a "thread" key belongs to the main thread.
    if (!random.Chance(25))
        return;
    const uint32_t worker = random.Below(2);
    // The apartment is drawn once and remembered, so a worker's later steps repeat the same "com".
    // GenerateSequence empties the entry on unload or end-thread, and the next call draws afresh.
    if (workerCom[worker].empty()) {
        static const char* const kComs[] = {"mta", "mta", "mta", "none", "sta"};
        workerCom[worker] = random.Pick(kComs);
    }
    // The array counts workers from 0, the step's text from 1.
    step.Set("thread", Number(worker + 1));
    step.Set("com", workerCom[worker]);
}

} // namespace

std::vector<Step> GenerateSequence(uint64_t seed)
{
    // Multiplying by an odd number modulo 2^64 maps different seeds to different values, and
    // spreads neighbouring seeds far apart.
    Random random(seed * 0x2545F4914F6CDD1Dull + 1);
    std::vector<Step> steps;
    // This step has to come first, as ParseSteps refuses a sequence that starts otherwise.
    steps.push_back({"setup",
                     {{"device", random.Chance(55) ? "none" : "null"},
                      {"com", random.Chance(85) ? "mta" : "sta"}}});
    // In the remaining cases the library is loaded with nothing registered beforehand.
    if (random.Chance(92))
        steps.push_back(Register(random));
    steps.push_back({"load", {}});

    // A rough model of the library's state steers the draw towards steps that do something;
    // the runner itself skips whatever cannot be done at that moment.
    bool loaded = true;
    // True from an init step until a release or unload.
    bool context = false;
    std::string workerCom[2];
    // 16 to 41 rounds. A round may add several steps, so the sequence can be longer than this.
    const uint32_t length = 16 + random.Below(26);
    for (uint32_t i = 0; i < length; ++i) {
        // One draw selects the branch. With a context, 0 to 39 give blocks and 40 to 51 an
        // initialisation; without one, blocks shrink to 0 to 7 and initialisation takes 8 to 51,
        // so a context soon appears.
        const uint32_t draw = random.Below(100);
        Step step;
        if (!loaded) {
            step = draw < 60 ? Step{"load", {}} : draw < 80 ? Stateless(random) : Register(random);
        } else if (draw < (context ? 40u : 8u)) {
            // Blocks come in runs, as a host's do.
            for (uint32_t more = random.Below(3); more > 0; --more)
                steps.push_back(Process(random));
            // Up to two blocks were already added directly and stay on the main thread; only this
            // last one passes through OnSomeThread below.
            step = Process(random);
        } else if (draw < 52) {
            // A second initialisation while the first's dump files are open waits for the next
            // second (its files would replace them): most come after a release.
            if (context && random.Chance(75)) {
                steps.push_back({"release", {{"instance", "null"}}});
                // Cleared by hand, because the bookkeeping below looks only at the verb of the
                // round's final step.
                context = false;
            }
            step = Initialise(random);
        } else if (draw < 60) {
            step = {"release", {{"instance", random.Chance(80) ? "null" : "bogus"}}};
        } else if (draw < 72) {
            step = Stateless(random);
        } else if (draw < 77) {
            step = Behave(random);
        } else if (draw < 79) {
            step = Register(random);
        } else if (draw < 81) {
            steps.push_back({"revoke", {{"which", random.Chance(50) ? "oldest" : "newest"}}});
            step = random.Chance(60) ? Register(random) : Stateless(random);
        } else if (draw < 86) {
            // Otherwise the library is unloaded with its context still open, which is a case worth
            // drawing too.
            if (context && random.Chance(70))
                steps.push_back({"release", {{"instance", "null"}}});
            step = {"unload", {}};
        } else if (draw < 90) {
            static const char* const kFolders[] = {"missing", "file", "present"};
            step = {"dumps", {{"folder", random.Pick(kFolders)}}};
        } else if (draw < 93) {
            step = {"store-threads", {}};
        } else if (draw < 96) {
            step = {"end-thread", {{"thread", Number(1 + random.Below(2))}}};
        } else {
            // Drawn whatever the state, so blocks also occur without a context.
            step = Process(random);
        }

        const std::string& verb = step.verb;
        // Only these verbs may move to a worker; steps such as load, register or dumps never get a
        // "thread" key.
        const bool call = verb == "api-version" || verb == "get-version" || verb == "get-size" ||
                          verb == "set-config" || verb == "get-config" || verb == "init" ||
                          verb == "process" || verb == "release";
        if (call)
            OnSomeThread(random, step, workerCom);
        if (verb == "load")
            loaded = true;
        if (verb == "unload") {
            loaded = false;
            context = false;
            workerCom[0].clear();
            workerCom[1].clear();
        }
        if (verb == "init")
            context = true;
        // Only the verb counts: a release with a bogus instance also clears the flag, which merely
        // shifts the odds of later draws.
        if (verb == "release")
            context = false;
        // The branch above always sets "thread" to 1 or 2, so the index is 0 or 1. Clearing a
        // worker that was never used changes nothing.
        if (verb == "end-thread")
            workerCom[std::stoi(step.Arg("thread")) - 1].clear();
        steps.push_back(step);
    }
    return steps;
}

std::string SoundConfiguration(const std::string& device)
{
    // An ALSA configuration: the "!" replaces any earlier definition of the default device instead
    // of merging with it.
    if (device == "null")
        return "pcm.!default { type null }\n";
    return "# No capture device at all: not even a default.\n";
}

std::string SequenceHeader(size_t steps)
{
    return "sequence of " + std::to_string(steps) + " steps";
}

// Returns the first problem found, or an empty string for a complete transcript: the header with
// the right step count, the exit line, and after it nothing but debugger text.
std::string TranscriptProblem(const std::vector<std::string>& lines, size_t steps)
{
    const std::string header = SequenceHeader(steps);
    const std::string exitLine = kExitLine;
    // Must come first, since front() and back() below need at least one line.
    if (lines.empty())
        return "it wrote no transcript";
    if (lines.front() != header)
        return "its transcript starts with \"" + lines.front() + "\", not \"" + header + "\"";
    const auto exit = std::find(lines.begin(), lines.end(), exitLine);
    if (exit == lines.end())
        return "its transcript ends before \"" + exitLine + "\", at \"" + lines.back() + "\"";
    const std::string tag = kDebuggerTextTag;
    const auto after = std::find_if(exit + 1, lines.end(), [&](const std::string& line) {
        // A line shorter than the tag compares as different, so it counts as a problem.
        return line.compare(0, tag.size(), tag) != 0;
    });
    if (after != lines.end())
        return "its transcript goes on after \"" + exitLine + "\" with \"" + *after + "\"";
    return {};
}

// The result stays on one line, and quotes and backslashes in the text cannot be mistaken for its
// own. LineEnds in Normalisations.cpp relies on these two-character escapes.
std::string Quoted(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the test for
        // control characters; as unsigned it is copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x", byte);
                quoted += escape;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}

uint64_t Fnv1a(const std::string& bytes)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const char c : bytes) {
        // FNV-1a takes the exclusive or before the multiplication. The cast prevents sign
        // extension, which would make the hash depend on the platform's char.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001B3ull;
    }
    return hash;
}

std::string Hex64(uint64_t value)
{
    char text[24];
    // Always 16 digits, padded with zeros. The cast matches "%llx" on platforms where uint64_t is
    // unsigned long.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string DumpFacts(const std::string& bytes, bool exists)
{
    if (!exists)
        return "missing";
    // An existing empty file gives "size=0 fnv=cbf29ce484222325", the hash's start value, and so
    // stays distinct from "missing".
    return "size=" + std::to_string(bytes.size()) + " fnv=" + Hex64(Fnv1a(bytes));
}

} // namespace zirir::differential
