// UTF-8 from wide text and back.
#include "Text.h"

#include "Platform.h"

namespace zirir::test {

// Converts in two calls: the first, without a buffer, returns the size needed, and the second
// fills a string of that size. Lengths are passed explicitly, so embedded nulls are kept and no
// terminator is added to the count.
std::string Utf8(const wchar_t* text, size_t length)
{
    if (length == 0)
        return {};
    const int wideLength = static_cast<int>(length);
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, wideLength, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, wideLength, out.data(), size, nullptr, nullptr);
    return out;
}

std::string Utf8(const std::wstring& text)
{
    return Utf8(text.data(), text.size());
}

std::wstring Wide(const std::string& utf8)
{
    // The conversion treats a length of zero as an error.
    if (utf8.empty())
        return {};
    const int length = static_cast<int>(utf8.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), size);
    return out;
}

} // namespace zirir::test
