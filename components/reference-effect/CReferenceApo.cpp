// The reference effect's three interfaces: validation of what the engine hands over, the
// real-time processing call, and the references it keeps.
#include "CReferenceApo.h"

#include <algorithm>
#include <cstring>

#include "ServerCount.h"

namespace {

constexpr double kSampleRate = 16000.0;
constexpr double kHighPassHz = 80.0;
constexpr UINT32 kFramesPerBlock = 800;
constexpr UINT32 kMicrophones = CBroadsideBeam::kMicrophones;
constexpr UINT32 kOutputChannels = CBroadsideBeam::kOutputChannels;
constexpr size_t kInputBlockBytes = size_t{kFramesPerBlock} * kMicrophones * sizeof(float);
constexpr size_t kOutputBlockBytes = size_t{kFramesPerBlock} * kOutputChannels * sizeof(float);

// The stream format this effect accepts on both connections, our own copy of the bytes the
// pre-processing library declares (16 kHz, two channels of 16-bit PCM, valid bits 0, mask 3).
// The buffers really carry floats, four microphones in and two channels out; the effect knows
// that contract and does not read its layout from the format.
constexpr BYTE kStreamFormat[40] = {0xFE, 0xFF, 0x02, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0xFA,
                                    0x00, 0x00, 0x04, 0x00, 0x10, 0x00, 0x16, 0x00, 0x00, 0x00,
                                    0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The WAVEFORMATEX header, whose cbSize says how much follows.
constexpr size_t kFormatHeaderBytes = 18;

HRESULT CheckStreamFormat(IAudioMediaType* pFormat)
{
    if (pFormat == nullptr)
        return APOERR_INVALID_CONNECTION_FORMAT;
    const BYTE* pBytes = reinterpret_cast<const BYTE*>(pFormat->GetAudioFormat());
    if (pBytes == nullptr)
        return APOERR_INVALID_CONNECTION_FORMAT;
    // The header first: only a header announcing our extension size lets us read all 40 bytes.
    if (std::memcmp(pBytes, kStreamFormat, kFormatHeaderBytes) != 0 ||
        std::memcmp(pBytes, kStreamFormat, sizeof(kStreamFormat)) != 0)
        return APOERR_FORMAT_NOT_SUPPORTED;
    return S_OK;
}

bool Overlap(UINT_PTR first, size_t firstBytes, UINT_PTR second, size_t secondBytes)
{
    return first < second + secondBytes && second < first + firstBytes;
}

// PKEY_AudioEndpoint_Disable_SysFx as a non-zero VT_UI4 turns processing off; anything else
// (no store, no value, another type) leaves it on.
bool ReadSysFxDisabled(IPropertyStore* pStore)
{
    if (pStore == nullptr)
        return false;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (FAILED(pStore->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &value)))
        return false;
    const bool bDisabled = value.vt == VT_UI4 && value.ulVal != 0;
    PropVariantClear(&value);
    return bDisabled;
}

HRESULT SupportFormat(IAudioMediaType* pRequested, IAudioMediaType** ppSupported)
{
    if (pRequested == nullptr || ppSupported == nullptr)
        return E_POINTER;
    *ppSupported = nullptr;
    const HRESULT hr = CheckStreamFormat(pRequested);
    if (FAILED(hr))
        return APOERR_FORMAT_NOT_SUPPORTED;
    pRequested->AddRef();
    *ppSupported = pRequested;
    return S_OK;
}

} // namespace

CReferenceApo::CReferenceApo()
    : m_cRef(1), m_bInitialized(false), m_bLocked(false), m_bSysFxDisabled(false),
      m_pEndpointProps(nullptr), m_pSysFxProps(nullptr), m_Beam(kSampleRate, kHighPassHz)
{
    ServerObjectCreated();
}

CReferenceApo::~CReferenceApo()
{
    if (m_pSysFxProps != nullptr) {
        IPropertyStore* pStore = m_pSysFxProps;
        m_pSysFxProps = nullptr;
        pStore->Release();
    }
    if (m_pEndpointProps != nullptr) {
        IPropertyStore* pStore = m_pEndpointProps;
        m_pEndpointProps = nullptr;
        pStore->Release();
    }
    ServerObjectDestroyed();
}

HRESULT CReferenceApo::QueryInterface(REFIID riid, void** ppvObject)
{
    if (ppvObject == nullptr)
        return E_POINTER;
    *ppvObject = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAudioProcessingObject))
        *ppvObject = static_cast<IAudioProcessingObject*>(this);
    else if (IsEqualIID(riid, IID_IAudioProcessingObjectRT))
        *ppvObject = static_cast<IAudioProcessingObjectRT*>(this);
    else if (IsEqualIID(riid, IID_IAudioProcessingObjectConfiguration))
        *ppvObject = static_cast<IAudioProcessingObjectConfiguration*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG CReferenceApo::AddRef()
{
    return ++m_cRef;
}

ULONG CReferenceApo::Release()
{
    const ULONG cRef = --m_cRef;
    if (cRef == 0)
        delete this;
    return cRef;
}

HRESULT CReferenceApo::Reset()
{
    m_Beam.Reset();
    return S_OK;
}

HRESULT CReferenceApo::GetLatency(HNSTIME* pTime)
{
    if (pTime == nullptr)
        return E_POINTER;
    // The filter works sample by sample: nothing is held back.
    *pTime = 0;
    return S_OK;
}

HRESULT CReferenceApo::GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps)
{
    if (ppRegProps == nullptr)
        return E_POINTER;
    *ppRegProps = nullptr;
    // Registration is never done for this class (see the module's exports), so there is no
    // registration record to describe.
    return E_NOTIMPL;
}

HRESULT CReferenceApo::Initialize(UINT32 cbDataSize, BYTE* pbyData)
{
    if (m_bInitialized)
        return APOERR_ALREADY_INITIALIZED;
    if (pbyData == nullptr)
        return E_POINTER;
    if (cbDataSize != sizeof(APOInitSystemEffects2))
        return E_INVALIDARG;
    // A copy, since the bytes come with no promise of alignment.
    APOInitSystemEffects2 init;
    std::memcpy(&init, pbyData, sizeof(init));
    if (init.APOInit.cbSize != cbDataSize)
        return E_INVALIDARG;
    if (!IsEqualCLSID(init.APOInit.clsid, CLSID_TeppApo))
        return APOERR_INVALID_APO_CLSID;

    // Both stores may be used for as long as the effect lives, so it holds its own references.
    // The endpoint store is missing where no capture device exists; the device collection is not
    // needed at all.
    m_pEndpointProps = init.pAPOEndpointProperties;
    if (m_pEndpointProps != nullptr)
        m_pEndpointProps->AddRef();
    m_pSysFxProps = init.pAPOSystemEffectsProperties;
    if (m_pSysFxProps != nullptr)
        m_pSysFxProps->AddRef();
    m_bSysFxDisabled = ReadSysFxDisabled(m_pSysFxProps);
    m_bInitialized = true;
    return S_OK;
}

HRESULT CReferenceApo::IsInputFormatSupported(IAudioMediaType*,
                                              IAudioMediaType* pRequestedInputFormat,
                                              IAudioMediaType** ppSupportedInputFormat)
{
    return SupportFormat(pRequestedInputFormat, ppSupportedInputFormat);
}

HRESULT CReferenceApo::IsOutputFormatSupported(IAudioMediaType*,
                                               IAudioMediaType* pRequestedOutputFormat,
                                               IAudioMediaType** ppSupportedOutputFormat)
{
    return SupportFormat(pRequestedOutputFormat, ppSupportedOutputFormat);
}

HRESULT CReferenceApo::GetInputChannelCount(UINT32* pu32ChannelCount)
{
    if (pu32ChannelCount == nullptr)
        return E_POINTER;
    // The microphones read per frame, not the two channels the declared format names.
    *pu32ChannelCount = kMicrophones;
    return S_OK;
}

void CReferenceApo::APOProcess(UINT32 u32NumInputConnections,
                               APO_CONNECTION_PROPERTY** ppInputConnections,
                               UINT32 u32NumOutputConnections,
                               APO_CONNECTION_PROPERTY** ppOutputConnections)
{
    // Nothing to report to on this path: calls outside the locked contract do nothing.
    if (!m_bLocked.load(std::memory_order_acquire) || u32NumInputConnections != 1 ||
        u32NumOutputConnections != 1 || ppInputConnections == nullptr ||
        ppOutputConnections == nullptr)
        return;
    APO_CONNECTION_PROPERTY* pInput = ppInputConnections[0];
    APO_CONNECTION_PROPERTY* pOutput = ppOutputConnections[0];
    if (pInput == nullptr || pOutput == nullptr || pInput->pBuffer == 0 || pOutput->pBuffer == 0)
        return;
    const float* pIn = reinterpret_cast<const float*>(pInput->pBuffer);
    float* pOut = reinterpret_cast<float*>(pOutput->pBuffer);
    // Never more than the buffers were locked for.
    const UINT32 frames = std::min(pInput->u32ValidFrameCount, kFramesPerBlock);

    if (pInput->u32BufferFlags != BUFFER_VALID) {
        // Silence in, silence out; the filter starts afresh, as after a long quiet stretch.
        std::fill(pOut, pOut + size_t{frames} * kOutputChannels, 0.0f);
        m_Beam.Reset();
        pOutput->u32ValidFrameCount = frames;
        pOutput->u32BufferFlags = BUFFER_SILENT;
        return;
    }
    if (m_bSysFxDisabled)
        CBroadsideBeam::PassThrough(pIn, pOut, frames);
    else
        m_Beam.Process(pIn, pOut, frames);
    pOutput->u32ValidFrameCount = frames;
    pOutput->u32BufferFlags = BUFFER_VALID;
}

UINT32 CReferenceApo::CalcInputFrames(UINT32 u32OutputFrameCount)
{
    return u32OutputFrameCount;
}

UINT32 CReferenceApo::CalcOutputFrames(UINT32 u32InputFrameCount)
{
    return u32InputFrameCount;
}

HRESULT CReferenceApo::LockForProcess(UINT32 u32NumInputConnections,
                                      APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                      UINT32 u32NumOutputConnections,
                                      APO_CONNECTION_DESCRIPTOR** ppOutputConnections)
{
    if (!m_bInitialized)
        return APOERR_NOT_INITIALIZED;
    if (m_bLocked.load())
        return APOERR_APO_LOCKED;
    if (u32NumInputConnections != 1 || u32NumOutputConnections != 1)
        return APOERR_NUM_CONNECTIONS_INVALID;
    if (ppInputConnections == nullptr || ppOutputConnections == nullptr ||
        ppInputConnections[0] == nullptr || ppOutputConnections[0] == nullptr)
        return E_POINTER;
    const APO_CONNECTION_DESCRIPTOR& input = *ppInputConnections[0];
    const APO_CONNECTION_DESCRIPTOR& output = *ppOutputConnections[0];

    HRESULT hr = CheckStreamFormat(input.pFormat);
    if (SUCCEEDED(hr))
        hr = CheckStreamFormat(output.pFormat);
    if (FAILED(hr))
        return hr;
    // Blocks are always 800 frames; there is no input-side code for a wrong count.
    if (input.u32MaxFrameCount != kFramesPerBlock)
        return E_INVALIDARG;
    if (output.u32MaxFrameCount != kFramesPerBlock)
        return APOERR_INVALID_OUTPUT_MAXFRAMECOUNT;
    if (input.pBuffer == 0 || output.pBuffer == 0)
        return E_POINTER;
    if (Overlap(input.pBuffer, kInputBlockBytes, output.pBuffer, kOutputBlockBytes))
        return APOERR_BUFFERS_OVERLAP;

    m_Beam.Reset();
    m_bLocked.store(true, std::memory_order_release);
    return S_OK;
}

HRESULT CReferenceApo::UnlockForProcess()
{
    if (!m_bLocked.load())
        return APOERR_ALREADY_UNLOCKED;
    m_bLocked.store(false, std::memory_order_release);
    return S_OK;
}
