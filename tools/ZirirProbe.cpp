// Loads the library, calls its five stateless exports and prints what each returned and wrote.
#include <dlfcn.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "DebugChannel.h"
#include "api/ZirirSstPreProc.h"

namespace {

// Texts gathered since the last Show, which prints and empties them, so each output line carries
// those of its own step.
std::wstring g_texts;

// Appends one text in quotes with a space after it. A line break is written as a backslash and an
// n, so L"ab\n" still prints on one line.
void Collect(LPCWSTR text, void*)
{
    g_texts += L'"';
    for (; *text != 0; ++text)
        g_texts += *text == L'\n' ? std::wstring(L"\\n") : std::wstring(1, *text);
    g_texts += L"\" ";
}

// The call in the argument has finished before this body runs, so its texts are already in
// g_texts.
void Show(const char* call, int32_t result)
{
    std::printf("%-36s returned %d, debugger: %ls\n", call, result, g_texts.c_str());
    g_texts.clear();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s path/to/libZirirSstPreProc.so\n", argv[0]);
        return 2;
    }
    // Set before dlopen, so that texts sent while the library loads are collected too and show on
    // the "load" line.
    ZirirSetDebugListener(Collect, nullptr);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    Show("load", 0);
    auto apiVersion = reinterpret_cast<PFN_ZirirSstPreProcApiVersion>(
        dlsym(library, "ZirirSstPreProcApiVersion"));
    auto getVersion = reinterpret_cast<PFN_ZirirSstPreProcGetVersion>(
        dlsym(library, "ZirirSstPreProcGetVersion"));
    auto getSize =
        reinterpret_cast<PFN_ZirirSstPreProcGetSize>(dlsym(library, "ZirirSstPreProcGetSize"));
    auto setConfig =
        reinterpret_cast<PFN_ZirirSstPreProcSetConfig>(dlsym(library, "ZirirSstPreProcSetConfig"));
    auto getConfig =
        reinterpret_cast<PFN_ZirirSstPreProcGetConfig>(dlsym(library, "ZirirSstPreProcGetConfig"));

    Show("ZirirSstPreProcApiVersion()", apiVersion());
    Show("ZirirSstPreProcGetVersion()", getVersion());
    // Starts at -1 so that a call that stores nothing can be told from one that stores 0.
    int32_t size = -1;
    // Kept in a variable because the stored size is printed first; the call's texts wait in
    // g_texts until Show.
    const int32_t sizeResult = getSize(nullptr, &size);
    std::printf("(size stored: %d)\n", size);
    Show("ZirirSstPreProcGetSize(null, &size)", sizeResult);
    Show("ZirirSstPreProcSetConfig(null, null)", setConfig(nullptr, nullptr));
    Show("ZirirSstPreProcGetConfig(null, null)", getConfig(nullptr, nullptr));
    dlclose(library);
    Show("unload", 0);
    return 0;
}
