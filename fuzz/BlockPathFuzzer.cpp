// Arbitrary records and samples through ZirirSstPreProcProcess, with an effect that answers with
// arbitrary floats: the status, the effect's input and the host's output against the one-sample
// definitions. The dump directory is unusable (a file stands in its place), so nothing grows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "Platform.h"
#include "TestHooks.h"
#include "api/SampleConversion.h"
#include "api/ZirirSstPreProc.h"
#include "tests/reliability/TestEffect.h"

namespace {

constexpr size_t kSamples = 3200;
constexpr size_t kFrames = 800;

float g_effectOutput[2 * kFrames];
float g_effectInput[kSamples];

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void NoWait(DWORD) {}

// Once per process: COM, the effect's class, drive C's dump directory made unusable.
bool SetUp()
{
    std::ofstream("KORVDll_dump") << "a file in place of the dump directory";
    ZirirSetSleepHook(NoWait);
    Check(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    zirir::test::TestEffectOptions options;
    options.outputSource = g_effectOutput;
    options.inputSeen = g_effectInput;
    static zirir::test::TestEffectClass effectClass(options);
    Check(SUCCEEDED(effectClass.RegisterResult()));
    void* instance = nullptr;
    Check(ZirirSstPreProcInitialize(&instance) == 0);
    return true;
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_size == 0; }
    uint8_t Byte()
    {
        if (m_size == 0)
            return 0;
        --m_size;
        return *m_data++;
    }
    // Up to `count` bytes; the rest repeats what was there (zero at first).
    void Bytes(void* out, size_t count)
    {
        const size_t take = count < m_size ? count : m_size;
        std::memcpy(out, m_data, take);
        m_data += take;
        m_size -= take;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = SetUp();
    (void)ready;
    static std::vector<int32_t> samples(kSamples);
    std::vector<int16_t> output(kFrames);
    Input in(data, size);
    for (int block = 0; block < 16 && !in.Empty(); ++block) {
        const uint8_t flags = in.Byte();
        if (flags & 0x80) {
            // A new context now and then, with or without a release first.
            void* instance = nullptr;
            if (flags & 0x40)
                Check(ZirirSstPreProcRelease(nullptr) == 0);
            Check(ZirirSstPreProcInitialize(&instance) == 0);
        }
        in.Bytes(samples.data(), kSamples * sizeof(int32_t));
        in.Bytes(g_effectOutput, sizeof g_effectOutput);
        const int dummy = 0;
        const PreProcIoRecord record = {(flags & 1) ? nullptr : &dummy,
                                        (flags & 2) ? nullptr : &dummy,
                                        (flags & 4) ? nullptr : samples.data()};
        const PreProcIoRecord* io = (flags & 8) ? nullptr : &record;
        std::fill(output.begin(), output.end(), int16_t{0x1234});
        std::memset(g_effectInput, 0xA5, sizeof g_effectInput);
        const int32_t status = ZirirSstPreProcProcess(nullptr, io, output.data());
        if (io == nullptr || record.multiplexed_data_ == nullptr) {
            // Refused before anything is converted, written or called.
            Check(status == 1);
            for (int16_t sample : output)
                Check(sample == 0x1234);
            continue;
        }
        Check(status == 0);
        for (size_t i = 0; i < kSamples; ++i) {
            const float expected = ConvertInputSample(samples[i]);
            Check(std::memcmp(&g_effectInput[i], &expected, sizeof expected) == 0);
        }
        for (size_t k = 0; k < kFrames; ++k)
            Check(output[k] == ConvertOutputSample(g_effectOutput[2 * k]));
    }
    return 0;
}
