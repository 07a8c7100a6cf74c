// The multimedia device API over ALSA: the enumerator, its endpoints, collections and stores.
#include "DeviceApi.h"

// This ALSA's header declares snd_lib_error_set_local without C linkage; it is declared again
// below under its real linkage.
#define snd_lib_error_set_local ZirirAlsaMisdeclaredSetLocal
#include <alsa/asoundlib.h>
#undef snd_lib_error_set_local
extern "C" snd_local_error_handler_t snd_lib_error_set_local(snd_local_error_handler_t func);

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Fixme.h"
#include "MMDeviceApi.h"
#include "ObjBase.h"
#include "PropSys.h"
#include "Strings.h"
#include "UnknownImpl.h"

namespace {

using zirir::platform::CUnknownImpl;
using zirir::platform::Fixme;
using zirir::platform::GuidText;

struct Endpoint {
    std::wstring id;
    std::wstring friendlyName;
};

std::wstring FromUtf8(const char* text)
{
    if (text == nullptr)
        return {};
    std::wstring out(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0)),
                     L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), static_cast<int>(out.size()));
    out.pop_back(); // the terminator
    return out;
}

LPWSTR CopyToTaskMemory(const std::wstring& text)
{
    const size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), bytes);
    return copy;
}

// ALSA reports configuration and open failures on stderr; discovery failing is an answer here,
// so its texts are dropped on this thread while discovery runs. The handler is the thread's own
// and put back afterwards, which leaves the host's use of ALSA as it was.
class QuietAlsa {
public:
    QuietAlsa() : m_previous(snd_lib_error_set_local(&Drop)) {}
    ~QuietAlsa() { snd_lib_error_set_local(m_previous); }
    QuietAlsa(const QuietAlsa&) = delete;
    QuietAlsa& operator=(const QuietAlsa&) = delete;

private:
    static void Drop(const char*, int, const char*, int, const char*, va_list) {}
    snd_local_error_handler_t m_previous;
};

snd_pcm_stream_t StreamOf(EDataFlow flow)
{
    return flow == eCapture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

// Render and capture ids differ in their first part, as endpoint ids do on Windows.
std::wstring IdPrefix(EDataFlow flow)
{
    return flow == eCapture ? L"{0.0.1.00000000}.alsa." : L"{0.0.0.00000000}.alsa.";
}

// The configuration's description of its default PCM, on one line.
std::wstring DefaultPcmName()
{
    std::wstring name;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) == 0) {
        for (void** hint = hints; *hint != nullptr && name.empty(); ++hint) {
            char* hintName = snd_device_name_get_hint(*hint, "NAME");
            if (hintName != nullptr && std::strcmp(hintName, "default") == 0) {
                char* description = snd_device_name_get_hint(*hint, "DESC");
                name = FromUtf8(description);
                std::free(description);
            }
            std::free(hintName);
        }
        snd_device_name_free_hint(hints);
    }
    for (wchar_t& c : name) {
        if (c == L'\n')
            c = L' ';
    }
    return name.empty() ? L"Default ALSA device" : name;
}

// Opened and closed at once, without waiting for a device that another program holds; such a
// device is busy, not absent.
bool DefaultPcmOpens(snd_pcm_stream_t stream)
{
    snd_pcm_t* pcm = nullptr;
    const int error = snd_pcm_open(&pcm, "default", stream, SND_PCM_NONBLOCK);
    if (error == 0) {
        snd_pcm_close(pcm);
        return true;
    }
    return error == -EBUSY;
}

bool CardHasStream(snd_ctl_t* control, snd_pcm_info_t* info, snd_pcm_stream_t stream)
{
    int device = -1;
    while (snd_ctl_pcm_next_device(control, &device) == 0 && device >= 0) {
        snd_pcm_info_set_device(info, static_cast<unsigned>(device));
        snd_pcm_info_set_subdevice(info, 0);
        snd_pcm_info_set_stream(info, stream);
        if (snd_ctl_pcm_info(control, info) >= 0)
            return true;
    }
    return false;
}

void AddDefault(EDataFlow flow, std::vector<Endpoint>& endpoints)
{
    if (DefaultPcmOpens(StreamOf(flow)))
        endpoints.push_back({IdPrefix(flow) + L"default", DefaultPcmName()});
}

// Cards are read through their control device only: opening a card's PCM would make "active"
// depend on which other program holds it.
void AddCards(EDataFlow flow, std::vector<Endpoint>& endpoints)
{
    snd_ctl_card_info_t* cardInfo = nullptr;
    snd_pcm_info_t* pcmInfo = nullptr;
    snd_ctl_card_info_alloca(&cardInfo);
    snd_pcm_info_alloca(&pcmInfo);
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        char name[32];
        std::snprintf(name, sizeof name, "hw:%d", card);
        snd_ctl_t* control = nullptr;
        if (snd_ctl_open(&control, name, SND_CTL_NONBLOCK) < 0)
            continue;
        if (snd_ctl_card_info(control, cardInfo) >= 0 &&
            CardHasStream(control, pcmInfo, StreamOf(flow))) {
            endpoints.push_back(
                {IdPrefix(flow) + L"hw:CARD=" + FromUtf8(snd_ctl_card_info_get_id(cardInfo)),
                 FromUtf8(snd_ctl_card_info_get_name(cardInfo))});
        }
        snd_ctl_close(control);
    }
}

std::vector<Endpoint> ActiveEndpoints(EDataFlow flow)
{
    QuietAlsa quiet;
    std::vector<Endpoint> endpoints;
    for (EDataFlow one : {eRender, eCapture}) {
        if (flow == eAll || flow == one) {
            AddDefault(one, endpoints);
            AddCards(one, endpoints);
        }
    }
    return endpoints;
}

class CEndpointPropertyStore final : public CUnknownImpl<IPropertyStore> {
public:
    explicit CEndpointPropertyStore(std::wstring friendlyName)
        : m_friendlyName(std::move(friendlyName))
    {
    }

    HRESULT STDMETHODCALLTYPE GetCount(DWORD* cProps) override
    {
        if (cProps == nullptr)
            return E_POINTER;
        *cProps = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY* pkey) override
    {
        if (pkey == nullptr)
            return E_POINTER;
        if (iProp != 0)
            return E_INVALIDARG;
        *pkey = PKEY_Device_FriendlyName;
        return S_OK;
    }
    // A key the endpoint does not have reads as empty, not as an error.
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override
    {
        if (pv == nullptr)
            return E_POINTER;
        PropVariantInit(pv);
        if (key != PKEY_Device_FriendlyName)
            return S_OK;
        pv->pwszVal = CopyToTaskMemory(m_friendlyName);
        if (pv->pwszVal == nullptr)
            return E_OUTOFMEMORY;
        pv->vt = VT_LPWSTR;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override
    {
        return STG_E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }

private:
    const std::wstring m_friendlyName;
};

class CMMDevice final : public CUnknownImpl<IMMDevice> {
public:
    explicit CMMDevice(Endpoint endpoint) : m_endpoint(std::move(endpoint)) {}

    // No audio client or other activatable interface exists behind these endpoints.
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** ppInterface) override
    {
        if (ppInterface == nullptr)
            return E_POINTER;
        *ppInterface = nullptr;
        Fixme("IMMDevice::Activate %s not implemented, answering E_NOINTERFACE",
              GuidText(iid).c_str());
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD stgmAccess,
                                                IPropertyStore** ppProperties) override
    {
        if (ppProperties == nullptr)
            return E_POINTER;
        *ppProperties = nullptr;
        if (stgmAccess == STGM_WRITE || stgmAccess == STGM_READWRITE)
            return E_ACCESSDENIED;
        if (stgmAccess != STGM_READ)
            return E_INVALIDARG;
        *ppProperties = new (std::nothrow) CEndpointPropertyStore(m_endpoint.friendlyName);
        return *ppProperties != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* ppstrId) override
    {
        if (ppstrId == nullptr)
            return E_POINTER;
        *ppstrId = CopyToTaskMemory(m_endpoint.id);
        return *ppstrId != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* pdwState) override
    {
        if (pdwState == nullptr)
            return E_POINTER;
        *pdwState = DEVICE_STATE_ACTIVE;
        return S_OK;
    }

private:
    const Endpoint m_endpoint;
};

class CMMDeviceCollection final : public CUnknownImpl<IMMDeviceCollection> {
public:
    explicit CMMDeviceCollection(std::vector<Endpoint> endpoints)
        : m_endpoints(std::move(endpoints))
    {
    }

    HRESULT STDMETHODCALLTYPE GetCount(UINT* pcDevices) override
    {
        if (pcDevices == nullptr)
            return E_POINTER;
        *pcDevices = static_cast<UINT>(m_endpoints.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT nDevice, IMMDevice** ppDevice) override
    {
        if (ppDevice == nullptr)
            return E_POINTER;
        *ppDevice = nullptr;
        if (nDevice >= m_endpoints.size())
            return E_INVALIDARG;
        *ppDevice = new (std::nothrow) CMMDevice(m_endpoints[nDevice]);
        return *ppDevice != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    const std::vector<Endpoint> m_endpoints;
};

// Every request looks at the system afresh, so the answers follow devices as they come and go.
class CMMDeviceEnumerator final : public CUnknownImpl<IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                                 IMMDeviceCollection** ppDevices) override
    {
        if (ppDevices == nullptr)
            return E_POINTER;
        *ppDevices = nullptr;
        if (dataFlow < eRender || dataFlow > eAll || (dwStateMask & ~DEVICE_STATEMASK_ALL) != 0)
            return E_INVALIDARG;
        // Every endpoint found is active; the other states have no members.
        std::vector<Endpoint> endpoints;
        if ((dwStateMask & DEVICE_STATE_ACTIVE) != 0)
            endpoints = ActiveEndpoints(dataFlow);
        *ppDevices = new (std::nothrow) CMMDeviceCollection(std::move(endpoints));
        return *ppDevices != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // Every role has the same default: ALSA's default PCM.
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                      IMMDevice** ppEndpoint) override
    {
        if (ppEndpoint == nullptr)
            return E_POINTER;
        *ppEndpoint = nullptr;
        if ((dataFlow != eRender && dataFlow != eCapture) || role < eConsole ||
            role > eCommunications)
            return E_INVALIDARG;
        std::vector<Endpoint> found;
        {
            QuietAlsa quiet;
            AddDefault(dataFlow, found);
        }
        if (found.empty())
            return E_NOTFOUND;
        *ppEndpoint = new (std::nothrow) CMMDevice(std::move(found.front()));
        return *ppEndpoint != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) override
    {
        if (ppDevice == nullptr || pwstrId == nullptr)
            return E_POINTER;
        *ppDevice = nullptr;
        for (Endpoint& endpoint : ActiveEndpoints(eAll)) {
            if (endpoint.id == pwstrId) {
                *ppDevice = new (std::nothrow) CMMDevice(std::move(endpoint));
                return *ppDevice != nullptr ? S_OK : E_OUTOFMEMORY;
            }
        }
        return E_NOTFOUND;
    }
    // Clients are kept, without a reference, until unregistered; nothing is ever reported to them,
    // since nothing watches the system for changes.
    HRESULT STDMETHODCALLTYPE
    RegisterEndpointNotificationCallback(IMMNotificationClient* pClient) override
    {
        if (pClient == nullptr)
            return E_POINTER;
        Fixme("IMMDeviceEnumerator::RegisterEndpointNotificationCallback: the client is kept but "
              "never notified");
        std::lock_guard<std::mutex> guard(m_lock);
        m_clients.push_back(pClient);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient* pClient) override
    {
        if (pClient == nullptr)
            return E_POINTER;
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
            if (*it == pClient) {
                m_clients.erase(it);
                return S_OK;
            }
        }
        return E_NOTFOUND;
    }

private:
    std::mutex m_lock;
    std::vector<IMMNotificationClient*> m_clients;
};

// Lives as long as the library: its count is never the object's lifetime, so it answers AddRef
// and Release with fixed values, as Windows' own static class objects do, rather than counting.
class CDeviceEnumeratorFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                             void** ppvObject) override
    {
        if (ppvObject == nullptr)
            return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto* enumerator = new (std::nothrow) CMMDeviceEnumerator;
        if (enumerator == nullptr)
            return E_OUTOFMEMORY;
        const HRESULT hr = enumerator->QueryInterface(riid, ppvObject);
        enumerator->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

CDeviceEnumeratorFactory g_deviceEnumeratorFactory;

} // namespace

namespace zirir::platform {

IClassFactory* DeviceEnumeratorClassObject()
{
    return &g_deviceEnumeratorFactory;
}

} // namespace zirir::platform
