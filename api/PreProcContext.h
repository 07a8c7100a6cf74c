// The one process-wide pre-processing context: its fields, readiness and take-down.
//
// The field names and every trace text are fixed: hosts, tests and log readers match them byte
// for byte, so they stay as they are even where they read oddly. "Tepp" is the name of the one
// effect class this library hosts (CLSID_TeppApo); "LFX" in a trace text is Windows' term for a
// local effect, the slot such an effect fills in a capture endpoint's chain. "<Orvandel>" tags
// the module entry's texts.
#pragma once

#include "Platform.h"
#include "diagnostics/DumpFile.h"
#include "effect/ApoInterfaces.h"
#include "effect/SimPropertyStore.h"

// Zero at load. Every interface field owns one reference, every pointer field owns its memory.
struct PreProcContext {
    CDumpFile* m_pMicInDump;
    CDumpFile* m_pDspOutDump;
    // Both work buffers are twice what a block uses (one block fills the first half of the input;
    // the output conversion reads only the first half of the output), so an effect that strays a
    // block past the frame count it was given stays inside memory we own.
    float* m_pOutputBuffer; // 12800 bytes: 800 stereo frames are read back
    float* m_pInputBuffer;  // 25600 bytes: one block fills the first 12800
    IMMDevice* m_pEndpointDevice;
    bool m_bWarmedUp; // cleared by release only
    bool m_bLocked;   // cleared by a successful initialisation only
    IPropertyStore* m_pEndpointProps;
    CSimPropertyStore* m_pSysFxProps;
    APO_CONNECTION_DESCRIPTOR** m_pOutputDescriptors;
    APO_CONNECTION_DESCRIPTOR** m_pInputDescriptors;
    APO_CONNECTION_PROPERTY** m_pOutputConnections;
    APO_CONNECTION_PROPERTY** m_pInputConnections;
    UINT32 m_uNumOutputs;
    UINT32 m_uNumInputs;
    IAudioProcessingObject* m_TeppApo;
    IAudioProcessingObjectRT* m_TeppApoRT;
    IAudioProcessingObjectConfiguration* m_TeppApoConfig;
};

// Gives back the effect's three references still held when the module is unloaded. Its one
// instance lives in the module entry's file, so that the runtime destroys it after the detach
// notification on every loader path.
class CEffectReleaseAtUnload {
public:
    ~CEffectReleaseAtUnload();
    // The detach came with the process ending: the effect's own module may be gone by now (a
    // host's CoUninitialize unloads the servers COM loaded), so nothing is released into it.
    void ProcessEnding() { m_bProcessEnding = true; }

private:
    bool m_bProcessEnding = false;
};
