// UTF-8 and the wide text of the Windows API, both ways.
#pragma once

#include <cstddef>
#include <cwchar>
#include <string>

namespace zirir::host {

std::string WideToUtf8(const wchar_t* text, size_t length);
std::wstring Utf8ToWide(const std::string& text);

// A terminated text, which may be null.
inline std::string WideToUtf8(const wchar_t* text)
{
    return text == nullptr ? std::string() : WideToUtf8(text, std::wcslen(text));
}

} // namespace zirir::host
