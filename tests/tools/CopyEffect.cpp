// A test effect in a module of its own: copies microphones 0 and 1 of each block to its two
// outputs unchanged, so that what the host receives can be computed independently. Built again
// with ZIRIR_COPY_EFFECT_ABORT_MARK it aborts its process on a block whose first sample of
// microphone 0 is that value (a crashing effect); with ZIRIR_COPY_EFFECT_BLOCK_MS it takes that
// long for every block (a slow one); with ZIRIR_COPY_EFFECT_GATE it holds the first block of one
// recording of its process until a test opens the gate (a recording in flight for as long as a
// test needs).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef ZIRIR_COPY_EFFECT_GATE
#include <filesystem>
#include <fstream>
#include <string>
#endif

#include "Platform.h"
#include "effect/ApoInterfaces.h"
#include "tests/support/TestUnknown.h"

namespace {

std::atomic<long> g_objects{0};

#ifdef ZIRIR_COPY_EFFECT_GATE
// The recordings this process has begun (one LockForProcess each).
std::atomic<int> g_recordings{0};

// Recording $ZIRIR_TEST_GATE_RECORDING of this process (counted from 1; the first when unset)
// waits at its first block until the file open exists in the folder $ZIRIR_TEST_GATE, with the file
// waiting there meanwhile. Aborts after a minute, so that a test that never opens it fails
// instead of hanging.
void WaitAtTheGate(int recording)
{
    const char* gate = std::getenv("ZIRIR_TEST_GATE");
    const char* chosen = std::getenv("ZIRIR_TEST_GATE_RECORDING");
    if (gate == nullptr || recording != (chosen != nullptr ? std::atoi(chosen) : 1))
        return;
    const std::filesystem::path folder(gate);
    std::error_code error;
    if (std::filesystem::exists(folder / "open", error))
        return;
    std::ofstream(folder / "waiting").flush();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(folder / "open", error)) {
        if (std::chrono::steady_clock::now() > deadline)
            std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
#endif

class CopyEffect : public zirir::test::TestUnknown<IAudioProcessingObject, IAudioProcessingObjectRT,
                                                   IAudioProcessingObjectConfiguration> {
public:
    CopyEffect() { ++g_objects; }
    ~CopyEffect() override { --g_objects; }

    // IAudioProcessingObject
    STDMETHOD(Reset)() override { return S_OK; }
    STDMETHOD(GetLatency)(HNSTIME* time) override
    {
        *time = 0;
        return S_OK;
    }
    STDMETHOD(GetRegistrationProperties)(APO_REG_PROPERTIES**) override { return E_NOTIMPL; }
    STDMETHOD(Initialize)(UINT32, BYTE*) override { return S_OK; }
    STDMETHOD(IsInputFormatSupported)
    (IAudioMediaType*, IAudioMediaType*, IAudioMediaType**) override { return E_NOTIMPL; }
    STDMETHOD(IsOutputFormatSupported)
    (IAudioMediaType*, IAudioMediaType*, IAudioMediaType**) override { return E_NOTIMPL; }
    STDMETHOD(GetInputChannelCount)(UINT32* count) override
    {
        *count = 4;
        return S_OK;
    }

    // IAudioProcessingObjectRT
    STDMETHOD_(void, APOProcess)
    (UINT32, APO_CONNECTION_PROPERTY** inputs, UINT32, APO_CONNECTION_PROPERTY** outputs) override
    {
        const auto* in = reinterpret_cast<const float*>(inputs[0]->pBuffer);
        auto* out = reinterpret_cast<float*>(outputs[0]->pBuffer);
        const UINT32 frames = inputs[0]->u32ValidFrameCount;
#ifdef ZIRIR_COPY_EFFECT_ABORT_MARK
        if (frames > 0 && in[0] == ZIRIR_COPY_EFFECT_ABORT_MARK)
            std::abort();
#endif
#ifdef ZIRIR_COPY_EFFECT_GATE
        if (m_firstBlock)
            WaitAtTheGate(m_recording);
        m_firstBlock = false;
#endif
#ifdef ZIRIR_COPY_EFFECT_BLOCK_MS
        std::this_thread::sleep_for(std::chrono::milliseconds(ZIRIR_COPY_EFFECT_BLOCK_MS));
#endif
        for (UINT32 f = 0; f < frames; ++f) {
            out[2 * f] = in[4 * f];
            out[2 * f + 1] = in[4 * f + 1];
        }
        outputs[0]->u32ValidFrameCount = frames;
        outputs[0]->u32BufferFlags = BUFFER_VALID;
    }
    STDMETHOD_(UINT32, CalcInputFrames)(UINT32 frames) override
    {
        return frames;
    }
    STDMETHOD_(UINT32, CalcOutputFrames)(UINT32 frames) override
    {
        return frames;
    }

    // IAudioProcessingObjectConfiguration
    STDMETHOD(LockForProcess)
    (UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32, APO_CONNECTION_DESCRIPTOR**) override
    {
#ifdef ZIRIR_COPY_EFFECT_GATE
        m_recording = ++g_recordings;
        m_firstBlock = true;
#endif
        return S_OK;
    }
    STDMETHOD(UnlockForProcess)() override
    {
        return S_OK;
    }

#ifdef ZIRIR_COPY_EFFECT_GATE
private:
    int m_recording = 0;
    bool m_firstBlock = false;
#endif
};

// A static: COM's references to it are only counted.
class CopyEffectFactory : public zirir::test::TestCounted<IClassFactory> {
public:
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto* effect = new CopyEffect();
        const HRESULT hr = effect->QueryInterface(riid, object);
        effect->Release();
        return hr;
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

CopyEffectFactory g_factory;

} // namespace

extern "C" ZIRIR_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                    void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_TeppApo)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, object);
}

extern "C" ZIRIR_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow()
{
    return g_objects == 0 ? S_OK : S_FALSE;
}
