// minimal-host.cpp: the C host's run in C++: COM, the effect's registration and the library's
// context each held by an object that undoes it, the library's debugger texts counted on Linux,
// and on Linux a drive C of the caller's choosing for the dump files. Give it the effect's module,
// and on Linux optionally the directory for drive C.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <ZirirSstPreProc.h>

#ifdef _WIN32
#include <windows.h>

#include <objbase.h>

using Guid = GUID;
using Cookie = DWORD;
#else
#include <dlfcn.h>

#include <atomic>

#include <ZirirPlatform.h>

using Guid = ZirirGuid;
using Cookie = uint32_t;
#endif

namespace {

using ExportFunction = void (*)();
using GetClassObjectFunction = int32_t (*)(const Guid* clsid, const Guid* iid, void** object);

// The effect's class, which the library creates, and the class-object interface.
const Guid kEffectClass = {
    0xAA4CE0BA, 0xE016, 0x4FE4, {0xB4, 0x4C, 0x3E, 0x42, 0x08, 0x10, 0x03, 0x00}};
const Guid kIClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The three methods every COM object starts with.
struct UnknownMethods {
    int32_t (*QueryInterface)(void* self, const Guid* iid, void** object);
    uint32_t (*AddRef)(void* self);
    uint32_t (*Release)(void* self);
};

#ifdef _WIN32
bool Failed(HRESULT hr)
{
    return FAILED(hr);
}
HRESULT InitialiseCom()
{
    return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}
void UninitialiseCom()
{
    CoUninitialize();
}
HRESULT RegisterClassObject(const Guid* clsid, void* object, Cookie* cookie)
{
    return CoRegisterClassObject(*clsid, static_cast<IUnknown*>(object), CLSCTX_INPROC_SERVER,
                                 REGCLS_MULTIPLEUSE, cookie);
}
void RevokeClassObject(Cookie cookie)
{
    CoRevokeClassObject(cookie);
}
void* OpenModule(const char* path)
{
    return reinterpret_cast<void*>(LoadLibraryA(path));
}
ExportFunction FindExport(void* module, const char* name)
{
    return reinterpret_cast<ExportFunction>(GetProcAddress(static_cast<HMODULE>(module), name));
}
#else
bool Failed(int32_t hr)
{
    return ZIRIR_FAILED(hr);
}
int32_t InitialiseCom()
{
    return ZirirCoInitializeEx(nullptr, ZIRIR_COINIT_MULTITHREADED);
}
void UninitialiseCom()
{
    ZirirCoUninitialize();
}
int32_t RegisterClassObject(const Guid* clsid, void* object, Cookie* cookie)
{
    return ZirirCoRegisterClassObject(clsid, object, ZIRIR_CLSCTX_INPROC_SERVER,
                                      ZIRIR_REGCLS_MULTIPLEUSE, cookie);
}
void RevokeClassObject(Cookie cookie)
{
    ZirirCoRevokeClassObject(cookie);
}
void* OpenModule(const char* path)
{
    return dlopen(path, RTLD_NOW);
}
// dlsym gives a data pointer; it becomes a function pointer by copying its bytes, as POSIX advises.
ExportFunction FindExport(void* module, const char* name)
{
    void* address = dlsym(module, name);
    ExportFunction function;
    std::memcpy(&function, &address, sizeof function);
    return function;
}

// The listener runs on the thread that wrote the text, which here is always this one; atomic all
// the same, as a listener shared by several threads must be.
std::atomic<int> g_debuggerTexts{0};
void CountText(const wchar_t*, void*)
{
    ++g_debuggerTexts;
}
#endif

// COM on this thread for the object's lifetime; the library never initialises it itself.
class ComApartment {
public:
    ComApartment() : m_ok(!Failed(InitialiseCom())) {}
    ~ComApartment()
    {
        if (m_ok)
            UninitialiseCom();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    bool Ok() const { return m_ok; }

private:
    bool m_ok;
};

// The effect's class, registered for this process from its module until the object goes. The
// module stays loaded until the process ends: the library calls into it up to its release.
class EffectRegistration {
public:
    explicit EffectRegistration(const char* path)
    {
        void* module = OpenModule(path);
        if (module == nullptr)
            return;
        auto getClassObject =
            reinterpret_cast<GetClassObjectFunction>(FindExport(module, "DllGetClassObject"));
        void* factory = nullptr;
        if (getClassObject == nullptr ||
            Failed(getClassObject(&kEffectClass, &kIClassFactory, &factory)))
            return;
        if (Failed(RegisterClassObject(&kEffectClass, factory, &m_cookie)))
            m_cookie = 0;
        // COM holds its own reference while the class is registered.
        (*static_cast<const UnknownMethods**>(factory))->Release(factory);
    }
    ~EffectRegistration()
    {
        if (m_cookie != 0)
            RevokeClassObject(m_cookie);
    }
    EffectRegistration(const EffectRegistration&) = delete;
    EffectRegistration& operator=(const EffectRegistration&) = delete;
    bool Ok() const { return m_cookie != 0; }

private:
    Cookie m_cookie = 0;
};

// The library's one context: initialised by the constructor, released by the destructor (a
// release is harmless after a failed initialisation). Declare it after the apartment and the
// registration, so that it goes first.
class PreProcContext {
public:
    PreProcContext() : m_ready(ZirirSstPreProcInitialize(&m_instance) == 0) {}
    ~PreProcContext() { ZirirSstPreProcRelease(m_instance); }
    PreProcContext(const PreProcContext&) = delete;
    PreProcContext& operator=(const PreProcContext&) = delete;
    bool Ready() const { return m_ready; }

    // One block of 800 frames of four microphones in, 800 samples out; false when refused.
    bool Process(const std::vector<int32_t>& input, std::vector<int16_t>& output)
    {
        const PreProcIoRecord record = {input.data(), input.data(), input.data()};
        return ZirirSstPreProcProcess(m_instance, &record, output.data()) == 0;
    }

private:
    void* m_instance = nullptr;
    bool m_ready;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s EFFECT_MODULE [DRIVE_C]\n", argv[0]);
        return 2;
    }
#ifdef _WIN32
    if (argc > 2) {
        std::fprintf(stderr, "drive C is C: on Windows; move the dumps with a junction instead\n");
        return 2;
    }
#else
    // Before the library resolves its first path: every dump of this process goes there.
    if (argc > 2) {
        if (const int error = ZirirSetDriveC(argv[2])) {
            std::fprintf(stderr, "%s cannot be drive C: %s\n", argv[2], std::strerror(error));
            return 1;
        }
    }
    ZirirSetDebugListener(CountText, nullptr);
#endif

    constexpr int kBlocks = 10;
    ComApartment com;
    if (!com.Ok()) {
        std::fprintf(stderr, "CoInitializeEx failed\n");
        return 1;
    }
    EffectRegistration effect(argv[1]);
    if (!effect.Ok()) {
        std::fprintf(stderr, "cannot register the effect from %s\n", argv[1]);
        return 1;
    }
    PreProcContext context;
    if (!context.Ready()) {
        std::fprintf(stderr, "ZirirSstPreProcInitialize failed\n");
        return 1;
    }

    std::vector<int32_t> input(kPreProcFramesPerBlock * kPreProcInputChannels);
    std::vector<int16_t> output(kPreProcFramesPerBlock);
    for (int block = 0; block < kBlocks; ++block) {
        for (int frame = 0; frame < kPreProcFramesPerBlock; ++frame) {
            // 16 samples a period at 16 kHz, half of full scale
            const int n = block * kPreProcFramesPerBlock + frame;
            const auto sample =
                static_cast<int32_t>(1073741823.0 * std::sin(3.14159265358979 * n / 8.0));
            for (int mic = 0; mic < kPreProcInputChannels; ++mic)
                input[static_cast<size_t>(frame * kPreProcInputChannels + mic)] = sample;
        }
        if (!context.Process(input, output)) {
            std::fprintf(stderr, "ZirirSstPreProcProcess refused block %d\n", block);
            return 1;
        }
    }
    int peak = 0;
    for (int16_t sample : output)
        peak = sample > peak ? sample : peak;
    std::printf("\nprocessed %d blocks, output peak %d\n", kBlocks, peak);
#ifndef _WIN32
    std::printf("debugger texts: %d\n", g_debuggerTexts.load());
#endif
    return 0;
}
