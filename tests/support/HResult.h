// HRESULT expectations that print both sides as a reader checks them: 0x80040154, not -2147221164.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Platform.h"

namespace zirir::test {

inline std::string HrText(HRESULT hr)
{
    char text[16];
    // Where unsigned long has 64 bits, a negative code is sign-extended, e.g. to
    // 0xffffffff80040154; the mask keeps the low eight digits.
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr) & 0xFFFFFFFFul);
    return text;
}

inline testing::AssertionResult HrEqual(const char* actualExpression,
                                        const char* expectedExpression, HRESULT actual,
                                        HRESULT expected)
{
    // Compares exact codes, so S_FALSE does not pass for S_OK although both mean success.
    if (actual == expected)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << actualExpression << " is " << HrText(actual) << ", not "
                                       << expectedExpression << " (" << HrText(expected) << ")";
}

} // namespace zirir::test

#define EXPECT_HR(actual, expected) EXPECT_PRED_FORMAT2(::zirir::test::HrEqual, actual, expected)
// Returns from the calling function on failure, so it fits only functions returning void;
// EXPECT_HR lets the test go on.
#define ASSERT_HR(actual, expected) ASSERT_PRED_FORMAT2(::zirir::test::HrEqual, actual, expected)
