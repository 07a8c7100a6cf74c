// UTF-8 from wide text and back, through the platform's own conversions.
#pragma once

#include <cstddef>
#include <string>

namespace zirir::test {
std::string Utf8(const wchar_t* text, size_t length);
std::string Utf8(const std::wstring& text);
std::wstring Wide(const std::string& utf8);
} // namespace zirir::test
