// Windows: how the library asks for its dump files. Wine 8 follows a link at the name whatever the
// flags say, so what keeps a reparse point from being followed is seen where the library calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DumpDirectory.h"
#include "ImportSlot.h"
#include "diagnostics/DumpFile.h"

namespace zirir::test {
namespace {

// The path is copied, since the caller's string may be gone by the time the test compares it.
struct OpenCall {
    std::wstring path;
    DWORD access, share, disposition, flags;
};

std::vector<OpenCall> g_calls;
decltype(&CreateFileW) g_realCreateFileW = nullptr;

// Records opens inside the dump folder and passes every call on unchanged, so the real file is
// still created and other opens do not upset the count.
HANDLE WINAPI SpyCreateFileW(LPCWSTR path, DWORD access, DWORD share,
                             LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                             HANDLE templateFile)
{
    if (path != nullptr && std::wstring(path).find(L"KORVDll_dump\\") != std::wstring::npos)
        g_calls.push_back({path, access, share, disposition, flags});
    return g_realCreateFileW(path, access, share, security, disposition, flags, templateFile);
}

// Keeps the spy in the program's import table just while the file is created, and puts the real
// function back before checking anything.
TEST(DumpFileOpen, ReplacesWithoutSharingAndWithoutFollowingAReparsePoint)
{
    void* const program = GetModuleHandleW(nullptr);
    g_calls.clear();
    g_realCreateFileW = reinterpret_cast<decltype(&CreateFileW)>(
        SwapKernel32Import(program, "CreateFileW", reinterpret_cast<void*>(SpyCreateFileW)));
    std::unique_ptr<CDumpFile> file;
    const std::string output = CapturedStdout([&] { file.reset(CreateDumpFile(DSP_OUT)); });
    SwapKernel32Import(program, "CreateFileW", reinterpret_cast<void*>(g_realCreateFileW));
    // Closes the file before its removal, because Windows refuses to delete a file held open
    // without sharing.
    file.reset();
    const std::vector<std::string> paths = DumpPathsIn(output);
    // Runs before the assertions: a failed ASSERT leaves the test at once and would leave the file
    // behind.
    for (const std::string& path : paths)
        std::remove(path.c_str());

    ASSERT_EQ(paths.size(), 1u) << output;
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].path, std::wstring(paths[0].begin(), paths[0].end()));
    EXPECT_EQ(g_calls[0].access, static_cast<DWORD>(GENERIC_WRITE));
    EXPECT_EQ(g_calls[0].share, 0u);
    EXPECT_EQ(g_calls[0].disposition, static_cast<DWORD>(CREATE_ALWAYS));
    // Compares the whole value, so an additional flag or attribute fails as well.
    EXPECT_EQ(g_calls[0].flags, static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT));
}

} // namespace
} // namespace zirir::test
