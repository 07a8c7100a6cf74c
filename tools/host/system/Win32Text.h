// UTF-8 and the wide text of the Windows API, both ways.
#pragma once

#include <cstddef>
#include <cwchar>
#include <filesystem>
#include <string>

namespace zirir::host {

std::string WideToUtf8(const wchar_t* text, size_t length);
std::wstring Utf8ToWide(const std::string& text);

// A path for the file functions in the long form ("\\?\C:\...", "\\?\UNC\server\..."), so that
// a path of any length reaches the file; relative paths are made full first.
std::wstring ApiPath(const std::filesystem::path& path);

// A system error code as the system words it, with the code: "Access is denied (error 5)".
std::string SystemErrorText(unsigned long code);

// A terminated text, which may be null.
inline std::string WideToUtf8(const wchar_t* text)
{
    return text == nullptr ? std::string() : WideToUtf8(text, std::wcslen(text));
}

} // namespace zirir::host
