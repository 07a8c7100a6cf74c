// What the comparison of two transcripts leaves out: only what README.md lists as a difference
// between the builds, each under the name its entry there gives, and the time stamps that differ
// between any two runs.
#pragma once

#include <string>
#include <vector>

namespace zirir::differential {

struct Normalisation {
    const char* name;   // as README.md names it after "Comparison:"
    bool betweenBuilds; // false: it differs between any two runs, of one build too
    const char* what;   // what it does, in one line
    void (*apply)(std::vector<std::string>& lines);
};

const std::vector<Normalisation>& Normalisations();

// Every normalisation applied, in the order of the table.
std::vector<std::string> Normalised(std::vector<std::string> lines);

// What is wrong with README.md's account of the normalisations: every entry of "Where the Linux
// build differs from Windows" says "Comparison:" and what the comparison does about it, every
// normalisation is named in such a sentence, and every name there is one of the table. Empty
// when all holds.
std::vector<std::string> ReadmeProblems(const std::string& readme);

} // namespace zirir::differential
