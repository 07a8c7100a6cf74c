// WideCharToMultiByte and MultiByteToWideChar: UTF-8 both ways, sizes, and text that does not
// convert.
#include <gtest/gtest.h>

#include <string>

#include "Platform.h"

namespace zirir::test {
namespace {

// Runs tables of conversions both ways and compares the returned count, the converted text and,
// where wide text is refused, GetLastError. The tables pass explicit lengths, so no terminator is
// counted; the last test passes -1, where it is. The expected counts take wchar_t as 32 bits wide:
// U+1F3A4 is a single wide character.
TEST(Strings, WideToUtf8)
{
    struct Case {
        const char* name;
        std::wstring wide;
        DWORD flags;
        int result;
        std::string bytes;
    };
    // The second case takes 2 + 3 + 4 = 9 bytes. The same lone surrogate gives the three bytes of
    // U+FFFD without flags, and 0 with WC_ERR_INVALID_CHARS.
    const Case cases[] = {
        {"ASCII", L"c:\\KORVDll_dump", 0, 15, "c:\\KORVDll_dump"},
        {"two, three and four bytes", L"\u00e4\u20ac\U0001F3A4", 0, 9,
         "\xc3\xa4\xe2\x82\xac\xf0\x9f\x8e\xa4"},
        {"a lone surrogate is replaced", std::wstring(1, wchar_t(0xD800)), 0, 3, "\xef\xbf\xbd"},
        {"or refused", std::wstring(1, wchar_t(0xD800)), WC_ERR_INVALID_CHARS, 0, ""},
        {"beyond U+10FFFF is refused", std::wstring(1, wchar_t(0x110000)), WC_ERR_INVALID_CHARS, 0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int wideLength = static_cast<int>(c.wide.size());
        // A null buffer of size 0 asks for the size alone, which must equal what the writing call
        // below returns.
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, c.flags, c.wide.data(), wideLength, nullptr, 0,
                                      nullptr, nullptr),
                  c.result);
        std::string out(16, '\x7f');
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, c.flags, c.wide.data(), wideLength, out.data(), 16,
                                      nullptr, nullptr),
                  c.result);
        EXPECT_EQ(out.substr(0, static_cast<size_t>(c.result)), c.bytes);
        // No case has empty input, so an expected 0 means a refusal, and only then does the last
        // error say anything.
        if (c.result == 0) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
        }
    }
}

TEST(Strings, Utf8ToWide)
{
    struct Case {
        const char* name;
        std::string bytes;
        DWORD flags;
        int result;
        std::wstring wide;
    };
    // Without the flag each bad byte becomes its own U+FFFD and the conversion goes on: E2 82
    // gives two, not one for the whole cut sequence.
    const Case cases[] = {
        {"round trip", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x8e\xa4", 0, 3, L"\u00e4\u20ac\U0001F3A4"},
        {"a stray continuation byte", "a\x80z", 0, 3, L"a\uFFFDz"},
        {"an overlong form", "\xc0\xaf", 0, 2, L"\uFFFD\uFFFD"},
        {"a cut sequence", "\xe2\x82", 0, 2, L"\uFFFD\uFFFD"},
        {"an encoded surrogate", "\xed\xa0\x80", MB_ERR_INVALID_CHARS, 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring out(8, L'\x7f');
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, c.flags, c.bytes.data(),
                                      static_cast<int>(c.bytes.size()), out.data(), 8),
                  c.result);
        EXPECT_EQ(out.substr(0, static_cast<size_t>(c.result)), c.wide);
    }
}

TEST(Strings, TerminatedTextAndTooSmallBuffers)
{
    // The terminator is converted too: 2 + 1 = 3.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"ab", -1, nullptr, 0, nullptr, nullptr), 3);
    char small[2];
    // Two bytes would hold the letters but not the terminator, so the call fails instead of
    // returning a cut text.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"ab", -1, small, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    wchar_t wide[3];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 3), 3);
    EXPECT_EQ(std::wstring(wide), L"ab");
    // Text and buffer are those of the call that worked, so the refusal comes from the code page
    // alone.
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "ab", -1, wide, 3), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
} // namespace zirir::test
