/* minimal-host.c: runs ten blocks of a 1 kHz tone on four microphones through ZirirSstPreProc
   and prints the peak of the last output block. Give it the effect's module to register the
   effect's class for this process. On Windows it may be left out when the effect is installed,
   its class registered in the registry; Linux has no registry, and needs the module. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <ZirirSstPreProc.h>

typedef void (*ExportFunction)(void);

#ifdef _WIN32
#include <windows.h>

#include <objbase.h>

typedef GUID Guid;
typedef DWORD Cookie;
enum { kModuleRequired = 0 };
#define InitialiseCom() CoInitializeEx(NULL, COINIT_MULTITHREADED)
#define UninitialiseCom() CoUninitialize()
#define RegisterClassObject(clsid, object, cookie)                                                 \
    CoRegisterClassObject(clsid, (IUnknown*)(object), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,    \
                          cookie)
#define RevokeClassObject(cookie) CoRevokeClassObject(cookie)

static void* OpenModule(const char* path)
{
    return (void*)LoadLibraryA(path);
}
static ExportFunction FindExport(void* module, const char* name)
{
    return (ExportFunction)GetProcAddress((HMODULE)module, name);
}
#else
#include <dlfcn.h>

/* On Linux, COM comes from the platform library (-lZirirPlatform). */
#include <ZirirPlatform.h>

typedef ZirirGuid Guid;
typedef uint32_t Cookie;
enum { kModuleRequired = 1 };
#define FAILED(hr) ZIRIR_FAILED(hr)
#define InitialiseCom() ZirirCoInitializeEx(NULL, ZIRIR_COINIT_MULTITHREADED)
#define UninitialiseCom() ZirirCoUninitialize()
#define RegisterClassObject(clsid, object, cookie)                                                 \
    ZirirCoRegisterClassObject(clsid, object, ZIRIR_CLSCTX_INPROC_SERVER,                          \
                               ZIRIR_REGCLS_MULTIPLEUSE, cookie)
#define RevokeClassObject(cookie) ZirirCoRevokeClassObject(cookie)

static void* OpenModule(const char* path)
{
    return dlopen(path, RTLD_NOW);
}
/* dlsym gives a data pointer; ISO C converts it to a function pointer only by copying its bytes,
   as POSIX advises. */
static ExportFunction FindExport(void* module, const char* name)
{
    void* address = dlsym(module, name);
    ExportFunction function;
    memcpy(&function, &address, sizeof function);
    return function;
}
#endif

/* The effect's class, which the library creates, and the class-object interface. */
static const Guid kEffectClass = {
    0xAA4CE0BA, 0xE016, 0x4FE4, {0xB4, 0x4C, 0x3E, 0x42, 0x08, 0x10, 0x03, 0x00}};
static const Guid kIClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

/* The three methods every COM object starts with. */
typedef struct UnknownMethods {
    int32_t (*QueryInterface)(void* self, const Guid* iid, void** object);
    uint32_t (*AddRef)(void* self);
    uint32_t (*Release)(void* self);
} UnknownMethods;
typedef int32_t (*GetClassObjectFunction)(const Guid* clsid, const Guid* iid, void** object);

/* Registers the class object of the effect module at `path`; 0 on failure. */
static Cookie RegisterEffect(const char* path)
{
    void* module = OpenModule(path);
    GetClassObjectFunction getClassObject;
    void* factory = NULL;
    Cookie cookie = 0;
    if (module == NULL) {
        fprintf(stderr, "cannot load %s\n", path);
        return 0;
    }
    getClassObject = (GetClassObjectFunction)FindExport(module, "DllGetClassObject");
    if (getClassObject == NULL || FAILED(getClassObject(&kEffectClass, &kIClassFactory, &factory)))
        return 0;
    if (FAILED(RegisterClassObject(&kEffectClass, factory, &cookie)))
        cookie = 0;
    /* COM holds its own reference while the class is registered. */
    (*(const UnknownMethods**)factory)->Release(factory);
    return cookie;
}

int main(int argc, char** argv)
{
    enum { kBlocks = 10, kSamples = kPreProcFramesPerBlock * kPreProcInputChannels };
    static int32_t input[kSamples];
    int16_t output[kPreProcFramesPerBlock];
    PreProcIoRecord record;
    void* instance = NULL;
    Cookie cookie = 0;
    int block, frame, mic, peak = 0, status = 1;

    if (argc < 2 && kModuleRequired) {
        fprintf(stderr, "usage: %s EFFECT_MODULE\n", argv[0]);
        return 2;
    }
    /* The library never initialises COM: the calling thread must have done it. */
    if (FAILED(InitialiseCom())) {
        fprintf(stderr, "CoInitializeEx failed\n");
        return 1;
    }
    if (argc > 1 && (cookie = RegisterEffect(argv[1])) == 0) {
        fprintf(stderr, "cannot register the effect from %s\n", argv[1]);
        UninitialiseCom();
        return 1;
    }

    if (ZirirSstPreProcInitialize(&instance) != 0) {
        fprintf(stderr, "ZirirSstPreProcInitialize failed\n");
    } else {
        /* Only multiplexed_data_ is read; the other two are tested for null. */
        record.input_data_ = input;
        record.loopback_data_ = input;
        record.multiplexed_data_ = input;
        for (block = 0; block < kBlocks; ++block) {
            for (frame = 0; frame < kPreProcFramesPerBlock; ++frame) {
                /* 16 samples a period at 16 kHz, half of full scale */
                const int n = block * kPreProcFramesPerBlock + frame;
                const int32_t sample = (int32_t)(1073741823.0 * sin(3.14159265358979 * n / 8.0));
                for (mic = 0; mic < kPreProcInputChannels; ++mic)
                    input[frame * kPreProcInputChannels + mic] = sample;
            }
            if (ZirirSstPreProcProcess(instance, &record, output) != 0) {
                fprintf(stderr, "ZirirSstPreProcProcess refused block %d\n", block);
                break;
            }
        }
        if (block == kBlocks) {
            for (frame = 0; frame < kPreProcFramesPerBlock; ++frame)
                if (output[frame] > peak)
                    peak = output[frame];
            printf("\nprocessed %d blocks, output peak %d\n", kBlocks, peak);
            status = 0;
        }
    }
    /* Closes the dump files and releases the effect; always safe to call. */
    ZirirSstPreProcRelease(instance);

    if (cookie != 0)
        RevokeClassObject(cookie);
    UninitialiseCom();
    return status;
}
