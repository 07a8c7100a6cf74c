// Calls the library through the package's header and import library, on a thread without COM,
// and checks what the library answers there.
#include <cstdio>
#include <cstring>

#include <ZirirSstPreProc.h>

namespace {

int g_failures = 0;

void Expect(const char* what, int actual, int expected)
{
    if (actual != expected) {
        std::printf("%s returned %d, expected %d\n", what, actual, expected);
        ++g_failures;
    }
}

} // namespace

int main()
{
    Expect("ZirirSstPreProcApiVersion", ZirirSstPreProcApiVersion(), 1);
    Expect("ZirirSstPreProcGetVersion", ZirirSstPreProcGetVersion(), 1);
    int32_t size = -1;
    Expect("ZirirSstPreProcGetSize", ZirirSstPreProcGetSize(nullptr, &size), 0);
    Expect("the size", size, 0);

    // Before any initialisation a block is refused and the output stays as it was.
    int32_t input[kPreProcFramesPerBlock * kPreProcInputChannels] = {};
    int16_t output[kPreProcFramesPerBlock];
    std::memset(output, 0x5A, sizeof output);
    const PreProcIoRecord record = {input, input, input};
    Expect("ZirirSstPreProcProcess before initialisation",
           ZirirSstPreProcProcess(nullptr, &record, output), 1);
    Expect("an untouched output sample", output[kPreProcFramesPerBlock - 1], 0x5A5A);

    // This thread has no COM, so the effect cannot be created.
    void* instance = nullptr;
    Expect("ZirirSstPreProcInitialize without COM", ZirirSstPreProcInitialize(&instance), 1);
    Expect("ZirirSstPreProcProcess after a failed initialisation",
           ZirirSstPreProcProcess(nullptr, &record, output), 1);
    Expect("ZirirSstPreProcRelease", ZirirSstPreProcRelease(instance), 0);

    if (g_failures == 0)
        std::printf("consumer: all calls answered as documented\n");
    return g_failures == 0 ? 0 : 1;
}
