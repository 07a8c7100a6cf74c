// The reliability tests' effect: one object with the three interfaces and one count.
#include "TestEffect.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "tests/support/TestUnknown.h"

namespace zirir::test {

namespace {

// Goes up in the Effect constructor and down as the last step of its destructor, so a zero count
// also means the kept store references have been released.
std::atomic<long> g_live{0};
std::atomic<long> g_storeThreadCalls{0};

const PROPERTYKEY kDisableSysFx = {
    {0x1DA5D803, 0xD492, 0x4EDD, {0x8C, 0x23, 0xE0, 0xC0, 0xFF, 0xEE, 0x7F, 0x0E}}, 5};

// Acts on the TestEffectOptions it was built with: the options choose what APOProcess writes, what
// the lock and unlock calls return, and whether the property stores are kept and called from a
// second thread. The private destructor means it can only end through its reference count.
class Effect final : public TestUnknown<IAudioProcessingObject, IAudioProcessingObjectRT,
                                        IAudioProcessingObjectConfiguration> {
public:
    explicit Effect(const TestEffectOptions& options) : m_options(options) { ++g_live; }

    // IAudioProcessingObject
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) override
    {
        *pTime = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) override
    {
        // A longer record is accepted, and only its first sizeof(APOInitSystemEffects2) bytes are
        // read.
        if (pbyData == nullptr || cbDataSize < sizeof(APOInitSystemEffects2))
            return E_INVALIDARG;
        APOInitSystemEffects2 record;
        // Copying the record out first means pbyData needs no particular alignment.
        std::memcpy(&record, pbyData, sizeof record);
        if (m_options.keepStores || m_options.storeThread) {
            Keep(m_pEndpoint, record.pAPOEndpointProperties);
            Keep(m_pSysFx, record.pAPOSystemEffectsProperties);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType*, IAudioMediaType*,
                                                     IAudioMediaType**) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType*, IAudioMediaType*,
                                                      IAudioMediaType**) override
    {
        return E_NOTIMPL;
    }
    // The count must match the four-float stride with which APOProcess reads its input.
    HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* pCount) override
    {
        *pCount = 4;
        return S_OK;
    }

    // IAudioProcessingObjectRT
    void STDMETHODCALLTYPE APOProcess(UINT32, APO_CONNECTION_PROPERTY** ppInputConnections, UINT32,
                                      APO_CONNECTION_PROPERTY** ppOutputConnections) override
    {
        const auto* in = reinterpret_cast<const float*>(ppInputConnections[0]->pBuffer);
        auto* out = reinterpret_cast<float*>(ppOutputConnections[0]->pBuffer);
        const UINT32 frames = ppInputConnections[0]->u32ValidFrameCount;
        // Taken before any output is written. The test's buffer must hold four floats per frame,
        // so 480 frames need 1920.
        if (m_options.inputSeen != nullptr)
            std::memcpy(m_options.inputSeen, in, 4 * frames * sizeof(float));
        if (m_options.outputSource != nullptr) {
            std::memcpy(out, m_options.outputSource, 2 * frames * sizeof(float));
            return;
        }
        // A flat copy of the first 2 * frames floats that picks no channels: output frame 0 gets
        // channels 0 and 1 of input frame 0, and output frame 1 gets channels 2 and 3 of that same
        // input frame.
        if (m_options.output == TestOutput::Copy) {
            std::memcpy(out, in, 2 * frames * sizeof(float));
            return;
        }
        for (UINT32 f = 0; f < frames; ++f) {
            if (m_options.output == TestOutput::SumOfFirstTwo) {
                // For an input frame 1, 2, 3, 4 the output pair is 3, 3; the fourth channel is
                // dropped.
                out[2 * f] = in[4 * f] + in[4 * f + 1];
                out[2 * f + 1] = in[4 * f + 2];
            } else {
                // The block number shifts the table by one entry per block, so a value meets a
                // different frame position each time. Frame 0 gets entries 0 and 3 in the first
                // block, then 1 and 4 in the second.
                out[2 * f] = SpecialValue(f + m_block);
                out[2 * f + 1] = SpecialValue(f + m_block + 3);
            }
        }
        ++m_block;
    }
    UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 frames) override { return frames; }
    UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 frames) override { return frames; }

    // IAudioProcessingObjectConfiguration
    HRESULT STDMETHODCALLTYPE LockForProcess(UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32,
                                             APO_CONNECTION_DESCRIPTOR**) override
    {
        // A second lock without an unlock between keeps the running thread, since assigning to a
        // joinable std::thread would terminate the process.
        if (m_options.storeThread && !m_thread.joinable()) {
            // An earlier StopThread leaves the flag true, so it must be cleared before the new
            // thread first tests it.
            m_stop = false;
            m_thread = std::thread([this] { CallStore(); });
        }
        // The thread is started even when this result is a failure; UnlockForProcess or the
        // destructor then ends it.
        return m_options.lockResult;
    }
    HRESULT STDMETHODCALLTYPE UnlockForProcess() override
    {
        StopThread();
        return m_options.unlockResult;
    }

private:
    ~Effect() override
    {
        // The thread uses m_pSysFx, so it must be joined before that reference is released.
        StopThread();
        // References kept past the library's release: the stores must still answer here.
        if (m_pSysFx != nullptr) {
            PROPVARIANT pv;
            m_pSysFx->GetValue(kDisableSysFx, &pv);
            m_pSysFx->Release();
        }
        if (m_pEndpoint != nullptr)
            m_pEndpoint->Release();
        --g_live;
    }

    // Takes a reference of its own, which the destructor gives back; a null store leaves the field
    // unchanged.
    static void Keep(IPropertyStore*& field, IPropertyStore* store)
    {
        if (store != nullptr) {
            store->AddRef();
            field = store;
        }
    }

    // Calls the store without pause until told to stop. Each round returns the references it
    // takes, leaving the store's count as it was.
    void CallStore()
    {
        while (!m_stop) {
            PROPVARIANT pv;
            m_pSysFx->GetValue(kDisableSysFx, &pv);
            IPropertyStore* pSame = nullptr;
            if (SUCCEEDED(
                    m_pSysFx->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&pSame))))
                pSame->Release();
            m_pSysFx->AddRef();
            m_pSysFx->Release();
            ++g_storeThreadCalls;
        }
    }

    // Once this returns, the thread makes no more store calls. It may be called repeatedly, or
    // with no thread started, because joinable() is false after a join.
    void StopThread()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    const TestEffectOptions m_options;
    UINT32 m_block = 0;
    IPropertyStore* m_pEndpoint = nullptr;
    IPropertyStore* m_pSysFx = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

} // namespace

float SpecialValue(uint32_t frame)
{
    static const float kValues[] = {
        std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        1e30f,
        -1e30f,
        std::numeric_limits<float>::max(),
        -std::numeric_limits<float>::max(),
        std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::quiet_NaN(),
        0.999999940f,
        -0.999999940f,
        -1.0f,
        1.0f,
        2.0f,
        -0.0f,
        0.25f,
        // Just beyond ±1, the other NaN, the denormals' largest and the smallest normal.
        1.00000012f,
        -1.00000012f,
        std::numeric_limits<float>::signaling_NaN(),
        std::numeric_limits<float>::min() - std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(),
        0.0f,
        // One step of the 16-bit output, a little less, and halfway between two steps, where
        // truncation and rounding part.
        1.0f / 32768,
        -1.0f / 32768,
        0x1.fffffep-16f,
        1.5f / 32768,
        -1.5f / 32768,
        2.5f / 32768,
        -2.5f / 32768,
        32767.5f / 32768,
        -32767.5f / 32768,
    };
    // The index wraps around the 31 entries: frame 30 gives the last one and frame 31 the quiet
    // NaN again.
    return kValues[frame % (sizeof kValues / sizeof kValues[0])];
}

long LiveTestEffects()
{
    return g_live;
}

// A running total of completed CallStore rounds over all effects; nothing here resets it, so
// progress shows as a difference between two readings.
long StoreThreadCalls()
{
    return g_storeThreadCalls;
}

class TestEffectClass::Factory final : public TestUnknown<IClassFactory> {
public:
    explicit Factory(const TestEffectOptions& options) : m_options(options) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (pOuter != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto* effect = new Effect(m_options);
        const HRESULT hr = effect->QueryInterface(riid, ppv);
        // Drops the creation reference. After a successful QueryInterface the caller's reference
        // keeps the effect alive; after a failed one the effect is destroyed here.
        effect->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    // Copied into each new effect, but the buffers its pointers name stay the test's and must
    // outlive the processing.
    const TestEffectOptions m_options;
};

TestEffectClass::TestEffectClass(const TestEffectOptions& options) : m_factory(new Factory(options))
{
    m_registerResult = CoRegisterClassObject(CLSID_TeppApo, m_factory, CLSCTX_INPROC_SERVER,
                                             REGCLS_MULTIPLEUSE, &m_cookie);
}

TestEffectClass::~TestEffectClass()
{
    // The cookie is valid only if registration succeeded. Revoking comes first, so COM has let go
    // of the factory before this object's own reference is released.
    if (SUCCEEDED(m_registerResult))
        CoRevokeClassObject(m_cookie);
    m_factory->Release();
}

} // namespace zirir::test
