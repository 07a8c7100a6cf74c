// The reference effect: a system-effects APO that high-passes four microphones and beams them.
#pragma once

#include <atomic>

#include "BroadsideBeam.h"
#include "Platform.h"
#include "effect/ApoInterfaces.h"

// One object serves all three interfaces: the audio engine (here the pre-processing library)
// configures it through two of them and runs it through the third.
class CReferenceApo final : public IAudioProcessingObject,
                            public IAudioProcessingObjectRT,
                            public IAudioProcessingObjectConfiguration {
public:
    CReferenceApo();

    // IUnknown
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;

    // IAudioProcessingObject
    STDMETHOD(Reset)() override;
    STDMETHOD(GetLatency)(HNSTIME* pTime) override;
    STDMETHOD(GetRegistrationProperties)(APO_REG_PROPERTIES** ppRegProps) override;
    STDMETHOD(Initialize)(UINT32 cbDataSize, BYTE* pbyData) override;
    STDMETHOD(IsInputFormatSupported)
    (IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedInputFormat,
     IAudioMediaType** ppSupportedInputFormat) override;
    STDMETHOD(IsOutputFormatSupported)
    (IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedOutputFormat,
     IAudioMediaType** ppSupportedOutputFormat) override;
    STDMETHOD(GetInputChannelCount)(UINT32* pu32ChannelCount) override;

    // IAudioProcessingObjectRT
    STDMETHOD_(void, APOProcess)
    (UINT32 u32NumInputConnections, APO_CONNECTION_PROPERTY** ppInputConnections,
     UINT32 u32NumOutputConnections, APO_CONNECTION_PROPERTY** ppOutputConnections) override;
    STDMETHOD_(UINT32, CalcInputFrames)(UINT32 u32OutputFrameCount) override;
    STDMETHOD_(UINT32, CalcOutputFrames)(UINT32 u32InputFrameCount) override;

    // IAudioProcessingObjectConfiguration
    STDMETHOD(LockForProcess)
    (UINT32 u32NumInputConnections, APO_CONNECTION_DESCRIPTOR** ppInputConnections,
     UINT32 u32NumOutputConnections, APO_CONNECTION_DESCRIPTOR** ppOutputConnections) override;
    STDMETHOD(UnlockForProcess)() override;

private:
    ~CReferenceApo();

    std::atomic<ULONG> m_cRef;
    bool m_bInitialized;
    // Set and cleared by the configuration calls, read by every processing call.
    std::atomic<bool> m_bLocked;
    bool m_bSysFxDisabled;
    IPropertyStore* m_pEndpointProps;
    IPropertyStore* m_pSysFxProps;
    CBroadsideBeam m_Beam;
};
