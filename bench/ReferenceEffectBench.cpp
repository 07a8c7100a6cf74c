// The reference effect's APOProcess on one block against memcpy of the bytes it reads and writes
// (12800 in, 6400 out), for information.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "Platform.h"
#include "effect/ApoInterfaces.h"
#include "effect/AudioMediaType.h"
#include "effect/StreamFormat.h"

namespace {

constexpr UINT32 kFrames = 800;
constexpr size_t kInputFloats = 4 * kFrames;
constexpr size_t kOutputFloats = 2 * kFrames;

typedef HRESULT(STDMETHODCALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, void**);

// The effect made ready for blocks as the library makes it, over buffers of its own.
class LockedEffect {
public:
    // The buffers are allocated and filled before SetUp, which hands their addresses to the
    // effect. The fixed seed makes the input, between -0.5 and 0.5, the same on each run.
    LockedEffect() : m_input(new float[kInputFloats]), m_output(new float[kOutputFloats])
    {
        std::mt19937 random(5);
        std::uniform_real_distribution<float> level(-0.5f, 0.5f);
        for (size_t i = 0; i < kInputFloats; ++i)
            m_input[i] = level(random);
        m_error = SetUp();
    }
    // Also runs after a SetUp that stopped half way: each pointer stays null until it is obtained,
    // and null ones are skipped. The interfaces go before dlclose, because the code of their
    // Release lies in the module. The buffers are members, so they are freed only after this body
    // has unlocked the effect.
    ~LockedEffect()
    {
        if (m_pConfig != nullptr) {
            m_pConfig->UnlockForProcess();
            m_pConfig->Release();
        }
        if (m_pRT != nullptr)
            m_pRT->Release();
        if (m_pApo != nullptr)
            m_pApo->Release();
        if (m_pFormat != nullptr)
            m_pFormat->Release();
        if (m_module != nullptr)
            dlclose(m_module);
    }
    const std::string& Error() const { return m_error; }

    void Block()
    {
        APO_CONNECTION_PROPERTY* inputs[] = {&m_inputConnection};
        APO_CONNECTION_PROPERTY* outputs[] = {&m_outputConnection};
        // Both fields are written again for each call, so a block counts as 800 valid frames
        // whatever the previous call left in the record.
        m_inputConnection.u32ValidFrameCount = kFrames;
        m_inputConnection.u32BufferFlags = BUFFER_VALID;
        m_pRT->APOProcess(1, inputs, 1, outputs);
    }
    float* Input() { return m_input.get(); }
    float* Output() { return m_output.get(); }

private:
    // Returns an empty string on success and otherwise names the first step that failed. What was
    // obtained up to then stays in the members for the destructor to give back.
    std::string SetUp()
    {
        // The effect is looked for beside the benchmark program, not in the working directory or
        // the loader's search path.
        const auto path = std::filesystem::canonical("/proc/self/exe").parent_path() /
                          "libZirirReferenceEffect.so";
        m_module = dlopen(path.c_str(), RTLD_NOW);
        if (m_module == nullptr)
            return "cannot load " + path.string();
        auto getClassObject =
            reinterpret_cast<GetClassObjectFunction>(dlsym(m_module, "DllGetClassObject"));
        IClassFactory* pFactory = nullptr;
        if (getClassObject == nullptr ||
            FAILED(getClassObject(CLSID_TeppApo, IID_IClassFactory,
                                  reinterpret_cast<void**>(&pFactory))))
            return "no class object";
        HRESULT hr = pFactory->CreateInstance(nullptr, IID_IAudioProcessingObject,
                                              reinterpret_cast<void**>(&m_pApo));
        // Released before hr is looked at, so the factory is given back on both outcomes.
        pFactory->Release();
        if (FAILED(hr))
            return "CreateInstance failed";
        // The results are judged by the pointers below: QueryInterface stores null when an
        // interface is not supported.
        m_pApo->QueryInterface(IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&m_pRT));
        m_pApo->QueryInterface(IID_IAudioProcessingObjectConfiguration,
                               reinterpret_cast<void**>(&m_pConfig));
        if (m_pRT == nullptr || m_pConfig == nullptr)
            return "missing interfaces";

        APOInitSystemEffects2 record = {};
        // The size and class identifier head the record and tell the effect which initialisation
        // structure it is being given. The rest of the record stays zero.
        record.APOInit.cbSize = sizeof record;
        record.APOInit.clsid = CLSID_TeppApo;
        if (FAILED(m_pApo->Initialize(sizeof record, reinterpret_cast<BYTE*>(&record))))
            return "Initialize failed";
        if (FAILED(CreateAudioMediaType(&g_StreamFormat.Format.Format, sizeof g_StreamFormat.Format,
                                        &m_pFormat)))
            return "CreateAudioMediaType failed";
        // The descriptors give the effect the buffer addresses and the largest frame count, 800,
        // that a later block may have. Both sides share one media type object, which m_pFormat
        // keeps until the destructor.
        APO_CONNECTION_DESCRIPTOR input = {APO_CONNECTION_BUFFER_TYPE_ALLOCATED,
                                           reinterpret_cast<UINT_PTR>(m_input.get()), kFrames,
                                           m_pFormat, APO_CONNECTION_DESCRIPTOR_SIGNATURE};
        APO_CONNECTION_DESCRIPTOR output = {APO_CONNECTION_BUFFER_TYPE_ALLOCATED,
                                            reinterpret_cast<UINT_PTR>(m_output.get()), kFrames,
                                            m_pFormat, APO_CONNECTION_DESCRIPTOR_SIGNATURE};
        APO_CONNECTION_DESCRIPTOR* inputs[] = {&input};
        APO_CONNECTION_DESCRIPTOR* outputs[] = {&output};
        // Locking comes after Initialize and before the first APOProcess, the order the interface
        // demands.
        if (FAILED(m_pConfig->LockForProcess(1, inputs, 1, outputs)))
            return "LockForProcess failed";
        // The connections used per block point at the same buffers the descriptors announced, so
        // Block has no addresses to set.
        m_inputConnection.pBuffer = reinterpret_cast<UINT_PTR>(m_input.get());
        m_outputConnection.pBuffer = reinterpret_cast<UINT_PTR>(m_output.get());
        m_outputConnection.u32ValidFrameCount = kFrames;
        return {};
    }

    // Allocated once and never replaced: the locked effect and both connection records hold these
    // raw addresses.
    std::unique_ptr<float[]> m_input;
    std::unique_ptr<float[]> m_output;
    void* m_module = nullptr;
    IAudioProcessingObject* m_pApo = nullptr;
    IAudioProcessingObjectRT* m_pRT = nullptr;
    IAudioProcessingObjectConfiguration* m_pConfig = nullptr;
    IAudioMediaType* m_pFormat = nullptr;
    APO_CONNECTION_PROPERTY m_inputConnection = {};
    APO_CONNECTION_PROPERTY m_outputConnection = {};
    // Not empty until SetUp has succeeded, as an empty text is what marks the effect as ready.
    std::string m_error = "not set up";
};

void ReferenceApoProcess(benchmark::State& state)
{
    // Loading, initialising and locking happen before the timed loop, so only Block is measured.
    LockedEffect effect;
    if (!effect.Error().empty()) {
        state.SkipWithError(effect.Error().c_str());
        return;
    }
    for (auto _ : state) {
        effect.Block();
        // Makes the compiler treat memory as read and changed here, so stores of one iteration
        // cannot be merged with those of the next.
        benchmark::ClobberMemory();
    }
}

// Moves 12,800 + 6,400 = 19,200 bytes per iteration between separate buffers. The sources are
// zeroed by the trailing parentheses, so the copies read initialised memory.
void ReferenceMemcpy(benchmark::State& state)
{
    std::unique_ptr<float[]> input(new float[kInputFloats]()), copy(new float[kInputFloats]);
    std::unique_ptr<float[]> output(new float[kOutputFloats]()), result(new float[kOutputFloats]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(input.get());
        std::memcpy(copy.get(), input.get(), kInputFloats * sizeof(float));
        std::memcpy(result.get(), output.get(), kOutputFloats * sizeof(float));
        // Letting the destination pointers escape, together with the clobber below, keeps the
        // compiler from dropping copies that nothing reads.
        benchmark::DoNotOptimize(copy.get());
        benchmark::DoNotOptimize(result.get());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(ReferenceApoProcess);
BENCHMARK(ReferenceMemcpy);

} // namespace

BENCHMARK_MAIN();
