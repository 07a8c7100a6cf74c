// The process-wide context and the three operations that build, use and tear it down.
#include "PreProcContext.h"

#include <cstring>
#include <new>

#include "SampleConversion.h"
#include "ZirirSstPreProc.h"
#include "effect/AudioMediaType.h"
#include "effect/EndpointDiscovery.h"
#include "effect/StreamFormat.h"

namespace {

constexpr UINT32 kFramesPerBlock = kPreProcFramesPerBlock;
constexpr size_t kInputSamples = kFramesPerBlock * kPreProcInputChannels; // 12800 bytes a block
constexpr size_t kInputBufferFloats = 6400;                               // 25600 bytes
constexpr size_t kOutputBufferFloats = 3200;                              // 12800 bytes
constexpr DWORD kMicInBlockBytes = kInputSamples * sizeof(float);
constexpr DWORD kDspOutBlockBytes = kFramesPerBlock * sizeof(int16_t);

PreProcContext g_Context;

// The field is cleared before the reference it held is given up.
template <typename T> void ReleaseInterface(T*& field)
{
    if (T* held = field) {
        field = nullptr;
        held->Release();
    }
}

template <typename T> void FreeRecords(T**& array, UINT32 count)
{
    if (array == nullptr)
        return;
    for (UINT32 i = 0; i < count; ++i)
        delete array[i];
    delete[] array;
    array = nullptr;
}

void FreeDescriptors(APO_CONNECTION_DESCRIPTOR**& array, UINT32 count)
{
    if (array == nullptr)
        return;
    for (UINT32 i = 0; i < count; ++i) {
        if (array[i] != nullptr && array[i]->pFormat != nullptr)
            array[i]->pFormat->Release();
        delete array[i];
    }
    delete[] array;
    array = nullptr;
}

template <typename T> T** AllocateRecords(UINT32 count)
{
    return new T*[count]();
}

// Every byte zero, the alignment gaps too: the effect receives the records as they are. The
// array is already in the context, so a record that cannot be had leaves nothing unowned.
template <typename T> void NewZeroedRecords(T** array, UINT32 count)
{
    for (UINT32 i = 0; i < count; ++i) {
        array[i] = new T;
        std::memset(array[i], 0, sizeof(T));
    }
}

// The effect's three interfaces, in the order it was given them.
void ReleaseEffect(PreProcContext& c)
{
    ReleaseInterface(c.m_TeppApo);
    ReleaseInterface(c.m_TeppApoRT);
    ReleaseInterface(c.m_TeppApoConfig);
}

// Shared by a repeated initialisation and the release. Nothing here fails or is looked at.
void TakeDownContext()
{
    PreProcContext& c = g_Context;
    ReleaseInterface(c.m_pSysFxProps);
    ReleaseInterface(c.m_pEndpointProps);
    ReleaseInterface(c.m_pEndpointDevice);
    if (c.m_TeppApo != nullptr) {
        // Unlocked even when no block ever locked it.
        if (c.m_TeppApoConfig != nullptr)
            c.m_TeppApoConfig->UnlockForProcess();
        ReleaseEffect(c);
    }
    delete c.m_pMicInDump;
    c.m_pMicInDump = nullptr;
    delete c.m_pDspOutDump;
    c.m_pDspOutDump = nullptr;
    FreeRecords(c.m_pInputConnections, c.m_uNumInputs);
    FreeRecords(c.m_pOutputConnections, c.m_uNumOutputs);
    // The media types go only after the effect that was given them.
    FreeDescriptors(c.m_pInputDescriptors, c.m_uNumInputs);
    FreeDescriptors(c.m_pOutputDescriptors, c.m_uNumOutputs);
    delete[] c.m_pInputBuffer;
    c.m_pInputBuffer = nullptr;
    delete[] c.m_pOutputBuffer;
    c.m_pOutputBuffer = nullptr;
}

// Buffers exist only after a successful initialisation, so this is also "the last one succeeded
// and no release came since".
bool IsContextReady()
{
    const PreProcContext& c = g_Context;
    return c.m_TeppApoRT != nullptr && c.m_TeppApoConfig != nullptr &&
           c.m_pInputBuffer != nullptr && c.m_pOutputBuffer != nullptr;
}

} // namespace

CEffectReleaseAtUnload::~CEffectReleaseAtUnload()
{
    // The host never released: only the effect goes, newest interface first, and not unlocked.
    if (m_bProcessEnding)
        return;
    PreProcContext& c = g_Context;
    ReleaseInterface(c.m_TeppApoConfig);
    ReleaseInterface(c.m_TeppApoRT);
    ReleaseInterface(c.m_TeppApo);
}

ZIRIR_SST_API int32_t ZirirSstPreProcInitialize(void** instance)
{
    ZirirNoteThread();
    PreProcContext& c = g_Context;

    // The host's instance slot is only looked at, never written: there is one context.
    OutputDebugStringW(L"ZirirSstPreProcInitialize \n");
    if (instance == nullptr || *instance == nullptr)
        OutputDebugStringW(
            L"ZirirSstPreProcInitialize, NULL instance, so we create by ourselves \n");

    // An earlier initialisation's effect goes first and without an unlock; then everything else
    // it left.
    if (c.m_TeppApo != nullptr) {
        OutputDebugStringW(L"ZirirSstPreProcInitialize, m_TeppApo is already existing, release it");
        ReleaseEffect(c);
    }
    TakeDownContext();

    // The effect and its two other interfaces; a missing one leaves the context not ready.
    HRESULT hr = CoCreateInstance(CLSID_TeppApo, nullptr, CLSCTX_ALL, IID_IAudioProcessingObject,
                                  reinterpret_cast<void**>(&c.m_TeppApo));
    if (FAILED(hr)) {
        OutputDebugStringW(L"ZirirSstPreProcInitialize, CoCreateInstance is failed \n");
        return 1;
    }
    OutputDebugStringW(L"ZirirSstPreProcInitialize, CoCreateInstance is ok \n");
    c.m_TeppApo->QueryInterface(IID_IAudioProcessingObjectRT,
                                reinterpret_cast<void**>(&c.m_TeppApoRT));
    c.m_TeppApo->QueryInterface(IID_IAudioProcessingObjectConfiguration,
                                reinterpret_cast<void**>(&c.m_TeppApoConfig));

    // The initialisation record lives for this call only; the store's one reference is the
    // context's.
    APOInitSystemEffects2 record;
    std::memset(&record, 0, sizeof record);
    c.m_pSysFxProps = new CSimPropertyStore();
    OutputDebugStringW(L"ZirirSstPreProcInitialize, CSimPropertyStore::CSimPropertyStore \n");
    record.pAPOSystemEffectsProperties = c.m_pSysFxProps;

    // The capture endpoint and its store: discovery never fails the call; what it does not find
    // stays null.
    PickMMDevice(&c.m_pEndpointDevice, &c.m_pEndpointProps);
    if (c.m_pEndpointDevice != nullptr)
        record.pAPOEndpointProperties = c.m_pEndpointProps;
    record.APOInit.cbSize = sizeof record;
    record.APOInit.clsid = CLSID_TeppApo;
    record.pDeviceCollection = nullptr;

    // The two dump files, then the device collection the effect may read during Initialize.
    c.m_pMicInDump = CreateDumpFile(MIC_IN);
    c.m_pDspOutDump = CreateDumpFile(DSP_OUT);
    IMMDeviceEnumerator* collectionEnumerator = CollectMMDevices(&record.pDeviceCollection);
    auto releaseDiscovery = [&] {
        ReleaseInterface(record.pDeviceCollection);
        ReleaseInterface(collectionEnumerator);
    };

    // One connection each way: both arrays of a kind before their records, inputs first.
    c.m_uNumOutputs = 1;
    c.m_uNumInputs = 1;
    c.m_pInputConnections = AllocateRecords<APO_CONNECTION_PROPERTY>(c.m_uNumInputs);
    c.m_pOutputConnections = AllocateRecords<APO_CONNECTION_PROPERTY>(c.m_uNumOutputs);
    NewZeroedRecords(c.m_pInputConnections, c.m_uNumInputs);
    NewZeroedRecords(c.m_pOutputConnections, c.m_uNumOutputs);
    c.m_pInputDescriptors = AllocateRecords<APO_CONNECTION_DESCRIPTOR>(c.m_uNumInputs);
    c.m_pOutputDescriptors = AllocateRecords<APO_CONNECTION_DESCRIPTOR>(c.m_uNumOutputs);
    NewZeroedRecords(c.m_pInputDescriptors, c.m_uNumInputs);
    NewZeroedRecords(c.m_pOutputDescriptors, c.m_uNumOutputs);
    APO_CONNECTION_DESCRIPTOR* input = c.m_pInputDescriptors[0];
    APO_CONNECTION_DESCRIPTOR* output = c.m_pOutputDescriptors[0];
    input->Type = APO_CONNECTION_BUFFER_TYPE_ALLOCATED;
    input->u32Signature = APO_CONNECTION_DESCRIPTOR_SIGNATURE;
    output->Type = APO_CONNECTION_BUFFER_TYPE_ALLOCATED;
    output->u32Signature = APO_CONNECTION_DESCRIPTOR_SIGNATURE;

    // The media types of the stream format: both are attempted, input first; one text for
    // either failure.
    const WAVEFORMATEX* format = &g_StreamFormat.Format.Format;
    const HRESULT hrInput =
        CreateAudioMediaType(format, sizeof g_StreamFormat.Format, &input->pFormat);
    const HRESULT hrOutput =
        CreateAudioMediaType(format, sizeof g_StreamFormat.Format, &output->pFormat);
    if (FAILED(hrInput) || FAILED(hrOutput)) {
        OutputDebugStringW(L"ZirirSstPreProcInitialize, CreateAudioMediaType failed \n");
        releaseDiscovery();
        return 1;
    }

    // A failure here or above leaves what was built in the context until the next release or
    // initialisation.
    hr = c.m_TeppApo->Initialize(sizeof record, reinterpret_cast<BYTE*>(&record));
    if (FAILED(hr)) {
        OutputDebugStringW(L"ZirirSstPreProcInitialize, LFX Initialized failed \n");
        releaseDiscovery();
        return 1;
    }

    // The work buffers: one that cannot be had leaves the context not ready rather than failing
    // the call.
    c.m_bLocked = false;
    c.m_pInputBuffer = new (std::nothrow) float[kInputBufferFloats];
    // Cleared, unlike the input: an effect that writes nothing must not hand heap garbage on.
    c.m_pOutputBuffer = new (std::nothrow) float[kOutputBufferFloats]();
    releaseDiscovery();
    return 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcProcess(void*, const PreProcIoRecord* io, int16_t* pOutput)
{
    ZirirNoteThread();
    PreProcContext& c = g_Context;

    OutputDebugStringW(L"ZirirSstPreProcProcess \n");
    if (io == nullptr) {
        OutputDebugStringW(L"ZirirSstPreProcProcess, input is NULL \n");
        return 1;
    }
    if (io->input_data_ == nullptr)
        OutputDebugStringW(L"ZirirSstPreProcProcess, input_data_ is NULL \n");
    if (io->loopback_data_ == nullptr)
        OutputDebugStringW(L"ZirirSstPreProcProcess, loopback_data_ is NULL \n");
    if (io->multiplexed_data_ == nullptr) {
        OutputDebugStringW(L"ZirirSstPreProcProcess, multiplexed_data_ is NULL \n");
        return 1;
    }
    if (!IsContextReady())
        return 1;
    // Outside the host's contract: refused before anything is converted, written or called.
    if (pOutput == nullptr)
        return 1;

    ConvertInputBlock(io->multiplexed_data_, c.m_pInputBuffer, kInputSamples);
    c.m_pMicInDump->Append(c.m_pInputBuffer, kMicInBlockBytes);

    // The descriptors get their buffers only now, and the lock's answer changes nothing.
    if (!c.m_bLocked) {
        c.m_pInputDescriptors[0]->pBuffer = reinterpret_cast<UINT_PTR>(c.m_pInputBuffer);
        c.m_pInputDescriptors[0]->u32MaxFrameCount = kFramesPerBlock;
        c.m_pOutputDescriptors[0]->pBuffer = reinterpret_cast<UINT_PTR>(c.m_pOutputBuffer);
        c.m_pOutputDescriptors[0]->u32MaxFrameCount = kFramesPerBlock;
        c.m_TeppApoConfig->LockForProcess(c.m_uNumInputs, c.m_pInputDescriptors, c.m_uNumOutputs,
                                          c.m_pOutputDescriptors);
        c.m_bLocked = true;
    }
    // Once after load or release, not after a repeated initialisation: the effect settles once.
    if (!c.m_bWarmedUp) {
        c.m_bWarmedUp = true;
        Sleep(100);
    }

    APO_CONNECTION_PROPERTY* input = c.m_pInputConnections[0];
    input->pBuffer = reinterpret_cast<UINT_PTR>(c.m_pInputBuffer);
    input->u32ValidFrameCount = kFramesPerBlock;
    input->u32BufferFlags = BUFFER_VALID;
    APO_CONNECTION_PROPERTY* output = c.m_pOutputConnections[0];
    output->pBuffer = reinterpret_cast<UINT_PTR>(c.m_pOutputBuffer);
    output->u32ValidFrameCount = kFramesPerBlock;
    c.m_TeppApoRT->APOProcess(c.m_uNumInputs, c.m_pInputConnections, c.m_uNumOutputs,
                              c.m_pOutputConnections);

    ConvertOutputBlock(c.m_pOutputBuffer, pOutput, kFramesPerBlock);
    c.m_pDspOutDump->Append(pOutput, kDspOutBlockBytes);
    return 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcRelease(void*)
{
    ZirirNoteThread();
    OutputDebugStringW(L"ZirirSstPreProcRelease");
    TakeDownContext();
    g_Context.m_bWarmedUp = false;
    return 0;
}
