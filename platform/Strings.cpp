// Wide text (UTF-32 here) to and from UTF-8.
#include "Strings.h"

#include <string>

#include "KernelFiles.h"

namespace {

// Converts wide text to UTF-8 and back, building the whole result in a local string before
// anything reaches the caller's buffer. Each export checks its arguments, walks the input one code
// point at a time and hands the result's size to Deliver, which picks the return value. Surrogates
// and values above 0x10FFFF are refused in both directions, so neither output ever holds one.
bool IsScalarValue(uint32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Expects a scalar value, since it checks nothing itself. U+20AC takes the three-byte branch: 0xE0
// | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void AppendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One code point from at most `left` bytes; 0xFFFFFFFF for a malformed sequence, of which one
// byte is consumed.
uint32_t NextCodePoint(const unsigned char*& p, size_t left)
{
    const unsigned char lead = *p++;
    const int more = lead < 0x80             ? 0
                     : (lead & 0xE0) == 0xC0 ? 1
                     : (lead & 0xF0) == 0xE0 ? 2
                     : (lead & 0xF8) == 0xF0 ? 3
                                             : -1;
    // The lead byte is already consumed, hence left - 1. The caller must pass left of at least 1,
    // or the subtraction wraps.
    if (more < 0 || static_cast<size_t>(more) > left - 1)
        return 0xFFFFFFFF;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    uint32_t c = more == 0 ? lead : lead & (0x3F >> more);
    for (int i = 0; i < more; ++i) {
        // Reads ahead without moving p, so after a failure the next call starts right behind the
        // lead byte: E2 41 yields one error and then 'A'.
        if ((p[i] & 0xC0) != 0x80)
            return 0xFFFFFFFF;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Rejects overlong forms by the smallest value each length may carry: C0 80 decodes to 0,
    // below 0x80.
    static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[more] || !IsScalarValue(c))
        return 0xFFFFFFFF;
    p += more;
    return c;
}

// A size of 0 is a query, so it returns the needed count even though fits is then false for
// non-empty text.
int Deliver(size_t needed, int size, bool fits)
{
    if (size != 0 && !fits) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return static_cast<int>(needed);
}

} // namespace

extern "C" int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength,
                                          LPSTR multiByte, int multiByteSize, LPCSTR,
                                          BOOL* usedDefaultChar)
{
    if ((codePage != CP_UTF8 && codePage != CP_ACP) || wide == nullptr || wideLength < -1 ||
        multiByteSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t length = wideLength == -1 ? std::char_traits<WCHAR>::length(wide) + 1
                                           : static_cast<size_t>(wideLength);
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = static_cast<uint32_t>(wide[i]);
        if (!IsScalarValue(c)) {
            if (flags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    if (usedDefaultChar != nullptr)
        *usedDefaultChar = FALSE;
    const bool fits = out.size() <= static_cast<size_t>(multiByteSize);
    // Copies all or nothing: a buffer that is too small is left untouched.
    if (multiByteSize != 0 && fits)
        out.copy(multiByte, out.size());
    return Deliver(out.size(), multiByteSize, fits);
}

extern "C" int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte,
                                          int multiByteLength, LPWSTR wide, int wideSize)
{
    if ((codePage != CP_UTF8 && codePage != CP_ACP) || multiByte == nullptr ||
        multiByteLength < -1 || wideSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t length = multiByteLength == -1 ? std::char_traits<char>::length(multiByte) + 1
                                                : static_cast<size_t>(multiByteLength);
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(multiByte);
    const auto* end = p + length;
    while (p < end) {
        uint32_t c = NextCodePoint(p, static_cast<size_t>(end - p));
        // No valid result can equal this marker, because it lies above 0x10FFFF.
        if (c == 0xFFFFFFFF) {
            if (flags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = 0xFFFD;
        }
        out += static_cast<WCHAR>(c);
    }
    const bool fits = out.size() <= static_cast<size_t>(wideSize);
    if (wideSize != 0 && fits)
        out.copy(wide, out.size());
    return Deliver(out.size(), wideSize, fits);
}
