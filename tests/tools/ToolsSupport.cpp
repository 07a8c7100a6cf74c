// Shared helpers of the tools' tests.
#include "ToolsSupport.h"
#include "ChildProcess.h"
#include "Files.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "Library.h"
#include "Reference.h"
#include "WavHeader.h"

namespace zirir::test {

namespace {

// Assembles an unsigned value from its lowest byte up, so neither the machine's byte order nor the
// field's alignment matters. The bytes 80 3E (hex) at `at` give 0x80 + (0x3E << 8) = 16000. The
// index is unchecked, so the caller must know that `at + bytes` lies within `in`; `bytes` may be
// at most 4, the width of the result.
uint32_t GetLe(const std::string& in, size_t at, int bytes)
{
    uint32_t value = 0;
    // The cast to unsigned char comes first: where char is signed, a byte of 0x80 or more would
    // otherwise widen to a negative number and set all the higher bits.
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

} // namespace

std::filesystem::path HostProgram()
{
#ifdef _WIN32
    return ExecutablePath().parent_path() / "zirir-host.exe";
#else
    return ExecutablePath().parent_path() / "zirir-host";
#endif
}

#ifdef _WIN32
const bool kHostIsWavOnly = true;
const bool kCanHoldFilesUnshared = true;
const bool kCanRemoveAWorkingFolder = false;

std::shared_ptr<void> HoldUnshared(const std::filesystem::path& path)
{
    // The share mode of 0 is what keeps other openers out for as long as this handle is open.
    HANDLE held = CreateFileW(path.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, which is not null, so it has to be
    // turned into the nullptr that callers test for.
    if (held == INVALID_HANDLE_VALUE)
        return nullptr;
    return std::shared_ptr<void>(held, CloseHandle);
}
#else
const bool kHostIsWavOnly = false;
const bool kCanHoldFilesUnshared = false;
const bool kCanRemoveAWorkingFolder = true;

std::shared_ptr<void> HoldUnshared(const std::filesystem::path&)
{
    return nullptr;
}
#endif

std::filesystem::path HostDumpFolder(const std::filesystem::path& workingDirectory)
{
#ifdef _WIN32
    (void)workingDirectory;
    return std::filesystem::path(L"C:\\KORVDll_dump");
#else
    return workingDirectory / "KORVDll_dump";
#endif
}

std::string WithoutDumpSecondWait(const std::string& errors)
{
    // The pattern takes in the line's end, with or without a carriage return, so removing the note
    // leaves no blank line behind. `[^\n]*` keeps the folder name from running on into a later
    // line.
    static const std::regex note("zirir-host: note: '[^\n]*' holds dump files of this second "
                                 "\\(KORVDll_[0-9]{6}_[0-9]{6}_\\.\\.\\.\\); waiting for the "
                                 "next second, so that they are not replaced\r?\n");
    return std::regex_replace(errors, note, "");
}

std::filesystem::path CopyEffectModule()
{
    return ModulePath("ZirirTestCopyEffect");
}

std::filesystem::path RefusingLibrary()
{
    return ModulePath("ZirirTestRefusingPreProc");
}

ProgramResult RunHost(const std::vector<std::string>& args, const std::filesystem::path& directory,
                      const std::vector<std::pair<std::string, std::string>>& environment)
{
    std::vector<std::string> argv = {HostProgram().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.workingDirectory = directory.string();
    options.environment = environment;
    return RunProgram(argv, options);
}

WavFile ReadWav(const std::filesystem::path& path)
{
    const std::string bytes = ReadFileBytes(path);
    WavFile wav;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return wav;
    // Fields are gathered here while `wav` stays untouched, so each early return hands back
    // channels 0, not a half-filled header.
    WavFile found;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const size_t size = GetLe(bytes, at + 4, 4);
        const size_t body = at + 8;
        // A chunk that claims more bytes than the file holds makes the whole file invalid; this
        // also keeps the reads below within `bytes`.
        if (body + size > bytes.size())
            return wav;
        if (id == "fmt " && size >= 16) {
            found.formatTag = static_cast<int>(GetLe(bytes, body, 2));
            found.channels = static_cast<int>(GetLe(bytes, body + 2, 2));
            found.sampleRate = static_cast<int>(GetLe(bytes, body + 4, 4));
            found.bitsPerSample = static_cast<int>(GetLe(bytes, body + 14, 2));
            // In an extensible header the real format is in the first two bytes of the sub-format
            // GUID, 24 bytes into the chunk.
            if (found.formatTag == 0xFFFE && size >= 40) {
                found.extensible = true;
                found.formatTag = static_cast<int>(GetLe(bytes, body + 24, 2));
            }
        } else if (id == "data") {
            // Parsing ends at the first data chunk, so "fmt " must come before it; otherwise
            // channels is still 0 and the empty result is returned.
            found.data = bytes.substr(body, size);
            return found.channels > 0 ? found : wav;
        }
        // RIFF pads chunks to an even length without counting the pad byte: a 5-byte chunk at 12
        // puts the next one at 12 + 8 + 5 + 1 = 26.
        at = body + size + (size & 1);
    }
    return wav;
}

void WriteWav(const std::filesystem::path& path, int formatTag, bool extensible, int channels,
              int sampleRate, int bitsPerSample, const std::string& data)
{
    WriteBytes(path, WavHeader(formatTag, extensible, channels, sampleRate, bitsPerSample,
                               static_cast<uint32_t>(data.size())) +
                         data);
}

template <typename T>
void WritePcmWav(const std::filesystem::path& path, int channels, int sampleRate,
                 const std::vector<T>& samples)
{
    std::string data;
    for (const T sample : samples)
        PutLittleEndian(data, static_cast<uint32_t>(sample), static_cast<int>(sizeof(T)));
    WriteWav(path, 1, false, channels, sampleRate, static_cast<int>(8 * sizeof(T)), data);
}

// The template's body is visible only in this source file, so other files can link only to the
// sample types instantiated here; a new type needs its own line.
template void WritePcmWav<int16_t>(const std::filesystem::path&, int, int,
                                   const std::vector<int16_t>&);
template void WritePcmWav<int32_t>(const std::filesystem::path&, int, int,
                                   const std::vector<int32_t>&);

void WriteBytes(const std::filesystem::path& path, const std::string& bytes)
{
    // Binary mode matters on Windows, where text mode would write each 0x0A byte as 0D 0A and
    // corrupt the samples.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> ListTree(const std::filesystem::path& root)
{
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        entries.insert(std::filesystem::relative(entry.path(), root).generic_string());
    // Forward slashes on both platforms and the set's sorted order let two listings be compared
    // directly.
    return entries;
}

int16_t ExpectedOutput(int32_t sample)
{
    return ReferenceOutput(ReferenceInput(sample));
}

float ExpectedMicIn(int32_t sample)
{
    return ReferenceInput(sample);
}

std::filesystem::path LongForm(const std::filesystem::path& path)
{
#ifdef _WIN32
    std::wstring full = std::filesystem::absolute(path).wstring();
    // Windows does not normalise a path behind the `\\?\` prefix, so it must already be absolute
    // and use backslashes: C:/a/b becomes \\?\C:\a\b.
    std::replace(full.begin(), full.end(), L'/', L'\\');
    return std::filesystem::path(L"\\\\?\\" + full);
#else
    return path;
#endif
}

bool AwaitFile(const std::filesystem::path& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With an error code, exists() does not throw; a failed query counts as "not there yet" and is
    // tried again until the deadline.
    std::error_code ignored;
    while (!std::filesystem::exists(path, ignored)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::pair<std::string, std::string>>
SlowSyncEnvironment(const std::filesystem::path& folder, const std::filesystem::path& marker)
{
#ifdef _WIN32
    (void)folder;
    (void)marker;
    return {};
#else
    // AddressSanitizer's runtime wants to come first; the preloaded fsync does not mind.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set for the sanitizer are kept and the new one is appended after a colon,
    // since this entry would otherwise replace them.
    return {
        {"LD_PRELOAD", ModulePath("ZirirTestSlowSync").string()},
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
        {"ZIRIR_TEST_SLOW_SYNC_DIR", folder.string()},
        {"ZIRIR_TEST_SLOW_SYNC_MARKER", marker.string()}};
#endif
}

std::vector<std::filesystem::path> ReportedDumps(const std::string& errors)
{
    // Group 1 is the path, without the size and the optional remark after it: "zirir-host:
    // /t/a.raw (64 bytes)" yields /t/a.raw. Lines of any other shape are skipped.
    static const std::regex line(R"(zirir-host:   (.+) \(\d+ bytes(; [^)]*)?\)\r?)");
    std::vector<std::filesystem::path> dumps;
    size_t start = 0;
    while (start < errors.size()) {
        size_t end = errors.find('\n', start);
        // The last line may lack a newline; taking the end of the text instead still reads it, and
        // `start` then passes the size and ends the loop.
        if (end == std::string::npos)
            end = errors.size();
        std::smatch match;
        // The line needs a named string because `match` keeps iterators into it, which must stay
        // valid until the path is copied out.
        const std::string text = errors.substr(start, end - start);
        if (std::regex_match(text, match, line))
            dumps.emplace_back(match[1].str());
        start = end + 1;
    }
    return dumps;
}

} // namespace zirir::test
