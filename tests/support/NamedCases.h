// Tables of cases: each row carries its name, which names the test's instance and is what a
// failure prints of the row.
//
//     struct ErrorCase { const char* name; ... };
//     ZIRIR_NAMED_CASE(ErrorCase, name)
//     INSTANTIATE_TEST_SUITE_P(Inputs, HostErrors, testing::ValuesIn(kInputCases), CaseName());
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Prints a row of `Case` as its `member`; beside the table, in the table's namespace.
#define ZIRIR_NAMED_CASE(Case, member)                                                             \
    inline void PrintTo(const Case& row, std::ostream* out)                                        \
    {                                                                                              \
        *out << row.member;                                                                        \
    }

namespace zirir::test {

// Names each instance after its row as printed: a table's row by its name, a text by itself.
struct CaseName {
    template <typename Case> std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return testing::PrintToString(info.param);
    }
    std::string operator()(const testing::TestParamInfo<const char*>& info) const
    {
        return info.param;
    }
};

} // namespace zirir::test
