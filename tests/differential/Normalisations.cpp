// The normalisations of transcripts, and the check that README.md names each of them.
#include "Normalisations.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "Sequence.h"

namespace zirir::differential {

namespace {

// Dump files are named after the second they are created in.
void DumpStamps(std::vector<std::string>& lines)
{
    static const std::regex stamp(R"(KORVDll_\d{6}_\d{6})");
    for (std::string& line : lines)
        line = std::regex_replace(line, stamp, "KORVDll_<stamp>");
}

// Windows' C runtime writes standard output in text mode: "\n" reaches a file as "\r\n". Only
// standard output is so written, so only its lines are touched ("S " and the text, quoted; an
// escape is taken whole, so that an escaped backslash before an "r" is no line end).
void LineEnds(std::vector<std::string>& lines)
{
    const std::string tag = kStandardOutputTag;
    for (std::string& line : lines) {
        if (line.compare(0, tag.size(), tag) != 0)
            continue;
        std::string text;
        for (size_t at = 0; at < line.size(); ++at) {
            if (line[at] != '\\' || at + 1 == line.size()) {
                text += line[at];
            } else if (line.compare(at, 4, "\\r\\n") == 0) {
                text += "\\n";
                at += 3;
            } else {
                text += line.substr(at, 2);
                ++at;
            }
        }
        line = std::move(text);
    }
}

// Windows tells a module of every thread that starts and ends while it is loaded; the Linux
// loader only of those that call one of its exports. The sequences' own threads always do.
void ThreadTexts(std::vector<std::string>& lines)
{
    lines.erase(
        std::remove_if(lines.begin(), lines.end(),
                       [](const std::string& line) {
                           return line == R"(D other "<Orvandel> DllMain, DLL_THREAD_ATTACH")" ||
                                  line == R"(D other "<Orvandel> DllMain, DLL_THREAD_DETACH")";
                       }),
        lines.end());
}

// A key the endpoint's store does not hold: only the type of the value it gives is compared.
void EmptyEndpointValue(std::vector<std::string>& lines)
{
    static const std::regex empty(
        R"((store Endpoint\.GetValue( on its thread)? = 0x00000000 value=)0000[0-9a-f]{44})");
    for (std::string& line : lines)
        line = std::regex_replace(line, empty, "$1 VT_EMPTY");
}

} // namespace

const std::vector<Normalisation>& Normalisations()
{
    static const std::vector<Normalisation> table = {
        {"dump-stamps", false, "the time stamp in dump file names becomes <stamp>", DumpStamps},
        {"line-ends", true, "standard output's \"\\r\\n\" becomes \"\\n\", in its lines alone",
         LineEnds},
        {"thread-texts", true, "the thread texts of threads that never call an export are left out",
         ThreadTexts},
        {"empty-endpoint-value", true,
         "an empty value from the endpoint's store is compared by its type alone",
         EmptyEndpointValue},
    };
    return table;
}

std::vector<std::string> Normalised(std::vector<std::string> lines)
{
    for (const Normalisation& normalisation : Normalisations())
        normalisation.apply(lines);
    return lines;
}

namespace {

constexpr const char* kDifferencesHeading = "## Where the Linux build differs from Windows";
constexpr const char* kMarker = "Comparison:";

// The names a "Comparison:" sentence gives: hyphenated words in backticks.
std::vector<std::string> NamesAfterMarker(const std::string& text)
{
    std::vector<std::string> names;
    static const std::regex name("`([a-z]+(-[a-z]+)+)`");
    for (size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at + 1)) {
        size_t end = at;
        while (end < text.size() &&
               !(text[end] == '.' && (end + 1 == text.size() ||
                                      std::isspace(static_cast<unsigned char>(text[end + 1])))))
            ++end;
        const std::string sentence = text.substr(at, end - at);
        for (auto it = std::sregex_iterator(sentence.begin(), sentence.end(), name);
             it != std::sregex_iterator(); ++it)
            names.push_back((*it)[1].str());
    }
    return names;
}

} // namespace

std::vector<std::string> ReadmeProblems(const std::string& readme)
{
    std::vector<std::string> problems;
    // The list's entries: bullets of the section, each with its indented continuation lines.
    std::vector<std::string> entries;
    std::istringstream lines(readme);
    std::string line;
    bool inSection = false;
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line == kDifferencesHeading;
            continue;
        }
        if (!inSection)
            continue;
        if (line.rfind("- ", 0) == 0)
            entries.push_back(line.substr(2));
        else if (line.rfind("  ", 0) == 0 && !entries.empty())
            entries.back() += " " + line.substr(2);
        else if (!entries.empty() && !line.empty())
            entries.push_back({}); // a paragraph after the list closes its last entry
    }
    entries.erase(std::remove(entries.begin(), entries.end(), std::string()), entries.end());
    if (entries.empty())
        problems.push_back(std::string("it has no list under \"") + kDifferencesHeading + "\"");
    for (const std::string& entry : entries)
        if (entry.find(kMarker) == std::string::npos)
            problems.push_back("the entry \"" + entry.substr(0, 60) + "...\" does not say \"" +
                               kMarker + "\" and what the comparison does about it");

    std::set<std::string> known;
    for (const Normalisation& normalisation : Normalisations())
        known.insert(normalisation.name);
    std::set<std::string> named;
    for (const std::string& entry : entries)
        for (const std::string& name : NamesAfterMarker(entry))
            named.insert(name);
    for (const std::string& name : NamesAfterMarker(readme))
        named.insert(name);
    for (const std::string& name : named)
        if (known.count(name) == 0)
            problems.push_back("it names a normalisation `" + name +
                               "` that the comparison does not have");
    for (const Normalisation& normalisation : Normalisations()) {
        if (named.count(normalisation.name) == 0) {
            problems.push_back(std::string("it does not name the normalisation `") +
                               normalisation.name + "` after \"" + kMarker + "\"");
            continue;
        }
        // One between the builds belongs to an entry of the list.
        bool inList = false;
        for (const std::string& entry : entries) {
            const std::vector<std::string> names = NamesAfterMarker(entry);
            inList =
                inList || std::find(names.begin(), names.end(), normalisation.name) != names.end();
        }
        if (normalisation.betweenBuilds && !inList)
            problems.push_back(std::string("the normalisation `") + normalisation.name +
                               "` is named outside the list of differences");
    }
    return problems;
}

} // namespace zirir::differential
