// The fake effect: three interface objects over one recording instance, and its class factory.
#include "FakeEffect.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "TestUnknown.h"

namespace zirir::test {

namespace {

// Stands in for an audio effect and records the calls made on its interfaces. Three interface
// objects pass their work to one instance, which counts references for each interface apart and
// keeps its records under one mutex. The instance owns itself from Create until all three counts
// are zero; End then gives back the stores it kept and drops that ownership. A class object
// registered with COM creates the instances and also holds them, so a test can read the records
// after the last COM release.
const char* PartName(Part part)
{
    switch (part) {
    case Part::Apo:
        return "Apo";
    case Part::RT:
        return "RT";
    case Part::Config:
        return "Config";
    }
    return "?";
}

// An interface outside the table gets its braced hexadecimal form, so the record still shows which
// one was asked for.
std::string IidName(REFIID riid)
{
    struct Known {
        const IID* iid;
        const char* name;
    };
    static const Known kKnown[] = {
        {&IID_IUnknown, "IUnknown"},
        {&IID_IAudioProcessingObject, "IAudioProcessingObject"},
        {&IID_IAudioProcessingObjectRT, "IAudioProcessingObjectRT"},
        {&IID_IAudioProcessingObjectConfiguration, "IAudioProcessingObjectConfiguration"},
        {&IID_IClassFactory, "IClassFactory"},
    };
    for (const Known& known : kKnown) {
        if (IsEqualIID(riid, *known.iid))
            return known.name;
    }
    // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters, which fit with the closing
    // zero.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(riid.Data1), riid.Data2, riid.Data3, riid.Data4[0],
                  riid.Data4[1], riid.Data4[2], riid.Data4[3], riid.Data4[4], riid.Data4[5],
                  riid.Data4[6], riid.Data4[7]);
    return text;
}

// `address` must be readable for `size` bytes. The copy keeps what the caller passed even if the
// original changes or is freed later.
Bytes Copy(const void* address, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(address);
    return Bytes(bytes, bytes + size);
}

// The format a descriptor's media type describes, header and cbSize bytes.
Bytes FormatOf(const APO_CONNECTION_DESCRIPTOR* descriptor)
{
    if (descriptor == nullptr || descriptor->pFormat == nullptr)
        return {};
    const WAVEFORMATEX* format = descriptor->pFormat->GetAudioFormat();
    if (format == nullptr)
        return {};
    // The extra bytes directly follow the header: cbSize 0 gives the 18 bytes of WAVEFORMATEX, and
    // cbSize 22, as WAVEFORMATEXTENSIBLE has, gives 40.
    return Copy(format, sizeof(WAVEFORMATEX) + format->cbSize);
}

} // namespace

// The three interface objects only forward to the instance, which keeps their counts.

class FakeEffect::ApoObject final : public IAudioProcessingObject {
public:
    explicit ApoObject(FakeEffect& effect) : m_effect(effect) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        return m_effect.QueryInterface(Part::Apo, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_effect.AddRef(Part::Apo); }
    ULONG STDMETHODCALLTYPE Release() override { return m_effect.Release(Part::Apo); }

    HRESULT STDMETHODCALLTYPE Reset() override { return Unexpected("Apo.Reset"); }
    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME*) override { return Unexpected("Apo.GetLatency"); }
    HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES**) override
    {
        return Unexpected("Apo.GetRegistrationProperties");
    }
    HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) override
    {
        return m_effect.Initialize(cbDataSize, pbyData);
    }
    HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType*, IAudioMediaType*,
                                                     IAudioMediaType**) override
    {
        return Unexpected("Apo.IsInputFormatSupported");
    }
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType*, IAudioMediaType*,
                                                      IAudioMediaType**) override
    {
        return Unexpected("Apo.IsOutputFormatSupported");
    }
    HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32*) override
    {
        return Unexpected("Apo.GetInputChannelCount");
    }

private:
    // The library never calls these; a call shows in the record.
    HRESULT Unexpected(const char* name)
    {
        EffectCall call;
        call.name = name;
        call.result = E_NOTIMPL;
        m_effect.Record(call);
        return E_NOTIMPL;
    }

    FakeEffect& m_effect;
};

class FakeEffect::RtObject final : public IAudioProcessingObjectRT {
public:
    explicit RtObject(FakeEffect& effect) : m_effect(effect) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        return m_effect.QueryInterface(Part::RT, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_effect.AddRef(Part::RT); }
    ULONG STDMETHODCALLTYPE Release() override { return m_effect.Release(Part::RT); }

    // Records first and processes second, so the recorded output properties are those the caller
    // passed, before the flags are changed below.
    void STDMETHODCALLTYPE APOProcess(UINT32 numInputs, APO_CONNECTION_PROPERTY** inputs,
                                      UINT32 numOutputs, APO_CONNECTION_PROPERTY** outputs) override
    {
        EffectCall call;
        call.name = "RT.APOProcess";
        call.numInputs = numInputs;
        call.numOutputs = numOutputs;
        // A null entry still adds a null address and an empty copy, so an index means the same
        // connection in both lists.
        for (UINT32 i = 0; inputs != nullptr && i < numInputs; ++i) {
            call.inputAddresses.push_back(inputs[i]);
            call.inputs.push_back(inputs[i] ? Copy(inputs[i], sizeof(APO_CONNECTION_PROPERTY))
                                            : Bytes());
        }
        for (UINT32 i = 0; outputs != nullptr && i < numOutputs; ++i) {
            call.outputAddresses.push_back(outputs[i]);
            call.outputs.push_back(outputs[i] ? Copy(outputs[i], sizeof(APO_CONNECTION_PROPERTY))
                                              : Bytes());
        }
        m_effect.Record(call);

        // The call is in the record by now, so a test sees a malformed one even though nothing is
        // processed.
        if (numInputs < 1 || numOutputs < 1 || inputs == nullptr || outputs == nullptr ||
            inputs[0] == nullptr || outputs[0] == nullptr)
            return;
        const auto* in = reinterpret_cast<const float*>(inputs[0]->pBuffer);
        auto* out = reinterpret_cast<float*>(outputs[0]->pBuffer);
        // With writesNothing, the flags stay as the caller left them as well as the samples.
        if (out == nullptr || m_effect.m_behaviour.writesNothing)
            return;
        const FakeEffectBehaviour& behaviour = m_effect.m_behaviour;
        // As a real effect does, it processes the frames it was given.
        for (UINT32 frame = 0; frame < inputs[0]->u32ValidFrameCount; ++frame) {
            for (UINT32 channel = 0; channel < 2; ++channel) {
                // Output samples are interleaved by two: frame 3, channel 1 is float 7. The buffer
                // needs room for twice the input's valid frames.
                const UINT32 n = frame * 2 + channel;
                // Without a function from the test, float n of the input becomes float n of the
                // output, whatever the input's channel count; a null input gives silence.
                if (behaviour.output)
                    out[n] = behaviour.output(frame, channel, in);
                else
                    out[n] = in != nullptr ? in[n] : 0.0f;
            }
        }
        // Written even when there was no valid frame; unset, the caller's flags stay.
        if (behaviour.outputFlags)
            outputs[0]->u32BufferFlags = *behaviour.outputFlags;
    }
    // There is no error code to return here, so the call shows only in the record and the count
    // comes back unchanged.
    UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 frames) override
    {
        Unexpected("RT.CalcInputFrames");
        return frames;
    }
    UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 frames) override
    {
        Unexpected("RT.CalcOutputFrames");
        return frames;
    }

private:
    void Unexpected(const char* name)
    {
        EffectCall call;
        call.name = name;
        m_effect.Record(call);
    }

    FakeEffect& m_effect;
};

class FakeEffect::ConfigObject final : public IAudioProcessingObjectConfiguration {
public:
    explicit ConfigObject(FakeEffect& effect) : m_effect(effect) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        return m_effect.QueryInterface(Part::Config, riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_effect.AddRef(Part::Config); }
    ULONG STDMETHODCALLTYPE Release() override { return m_effect.Release(Part::Config); }

    // Returns the result the test chose, after recording the descriptors. No locked state is kept:
    // APOProcess behaves the same before and after this call.
    HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 numInputs, APO_CONNECTION_DESCRIPTOR** inputs,
                                             UINT32 numOutputs,
                                             APO_CONNECTION_DESCRIPTOR** outputs) override
    {
        EffectCall call;
        call.name = "Config.LockForProcess";
        call.result = m_effect.m_behaviour.lockResult;
        call.numInputs = numInputs;
        call.numOutputs = numOutputs;
        for (UINT32 i = 0; inputs != nullptr && i < numInputs; ++i) {
            call.inputAddresses.push_back(inputs[i]);
            call.inputs.push_back(inputs[i] ? Copy(inputs[i], sizeof(APO_CONNECTION_DESCRIPTOR))
                                            : Bytes());
            // The descriptor's own bytes hold just a pointer to the media type, so the format
            // behind it is copied while the caller still provides it.
            call.inputFormats.push_back(FormatOf(inputs[i]));
        }
        for (UINT32 i = 0; outputs != nullptr && i < numOutputs; ++i) {
            call.outputAddresses.push_back(outputs[i]);
            call.outputs.push_back(outputs[i] ? Copy(outputs[i], sizeof(APO_CONNECTION_DESCRIPTOR))
                                              : Bytes());
            call.outputFormats.push_back(FormatOf(outputs[i]));
        }
        m_effect.Record(call);
        return call.result;
    }
    HRESULT STDMETHODCALLTYPE UnlockForProcess() override
    {
        EffectCall call;
        call.name = "Config.UnlockForProcess";
        call.result = m_effect.m_behaviour.unlockResult;
        m_effect.Record(call);
        return call.result;
    }

private:
    FakeEffect& m_effect;
};

// The three objects refer back to this instance and live as long as it does. Making them counts no
// COM reference; that begins with QueryInterface.
FakeEffect::FakeEffect(const FakeEffectBehaviour& behaviour)
    : m_behaviour(behaviour), m_apo(std::make_unique<ApoObject>(*this)),
      m_rt(std::make_unique<RtObject>(*this)), m_config(std::make_unique<ConfigObject>(*this))
{
}

// Destroying a std::thread that is still joinable would end the program, so one that nobody took
// is let go.
FakeEffect::~FakeEffect()
{
    // Only when the store thread itself drops the last reference; it is ending anyway.
    if (m_thread.joinable())
        m_thread.detach();
}

// A copy made under the lock, so a test can read it while other threads go on recording.
std::vector<EffectCall> FakeEffect::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

// Leaves out queries and reference counting, so a test can compare the order of the remaining
// calls. Calls() takes the mutex itself, so it must not be held here.
std::vector<std::string> FakeEffect::Operations() const
{
    std::vector<std::string> names;
    for (const EffectCall& call : Calls()) {
        // "Config.UnlockForProcess" becomes "UnlockForProcess". Queries are matched by their
        // beginning because their names go on with the interface, as in
        // "QueryInterface(IUnknown)".
        const std::string method = call.name.substr(call.name.find('.') + 1);
        if (method.rfind("QueryInterface", 0) != 0 && method != "AddRef" && method != "Release")
            names.push_back(call.name);
    }
    return names;
}

// Part names in the order their counts fell to zero; a part taken and fully released twice is
// listed twice.
std::vector<std::string> FakeEffect::FinalReleases() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_finalReleases;
}

LONG FakeEffect::Count(Part part) const
{
    return m_counts[static_cast<int>(part)];
}

bool FakeEffect::Ended() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
}

std::vector<StoreCall> FakeEffect::StoreCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_storeCalls;
}

// The pointer from the latest Initialize, with no reference added for the caller. It can be
// compared at any time, but called only while somebody holds the store.
IPropertyStore* FakeEffect::EndpointStore() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_endpointStore;
}

IPropertyStore* FakeEffect::SysFxStore() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sysFxStore;
}

// After an Initialize, -1 means there was no full record, no collection or a failing GetCount; 0
// means a collection with no devices.
int FakeEffect::CollectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_collectionCount;
}

// The gate stays open once opened, so calling this twice, or before the thread has begun to wait,
// loses nothing.
void FakeEffect::LetStoreThreadRun()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateOpen = true;
    }
    m_gate.notify_all();
}

HRESULT FakeEffect::Create(REFIID riid, void** ppv)
{
    // COM references are only numbers in m_counts and keep no memory alive; this pointer does.
    // shared_from_this needs an existing shared_ptr, which the factory's make_shared provides.
    m_self = shared_from_this();
    const HRESULT hr = QueryInterface(Part::Apo, riid, ppv);
    if (FAILED(hr))
        End(); // never referenced
    return hr;
}

// Moves the thread out so that it can be joined without the mutex, which the store thread itself
// needs to record its calls. A second call gets an empty thread that is not joinable.
std::thread FakeEffect::TakeThread()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_thread);
}

// Adds no reference: the caller counts it before handing the pointer out.
IUnknown* FakeEffect::Object(Part part)
{
    switch (part) {
    case Part::Apo:
        return m_apo.get();
    case Part::RT:
        return m_rt.get();
    case Part::Config:
        return m_config.get();
    }
    return nullptr;
}

// The answer depends on the interface asked for; `from` matters only to the record. IUnknown leads
// to the Apo object from all three parts, because COM tells objects apart by that pointer.
HRESULT FakeEffect::QueryInterface(Part from, REFIID riid, void** ppv)
{
    EffectCall call;
    call.name = std::string(PartName(from)) + ".QueryInterface(" + IidName(riid) + ")";
    // Stays empty both for an unknown interface and for one switched off by hasRT or
    // hasConfiguration, so both give E_NOINTERFACE.
    std::optional<Part> target;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAudioProcessingObject))
        target = Part::Apo;
    else if (IsEqualIID(riid, IID_IAudioProcessingObjectRT) && m_behaviour.hasRT)
        target = Part::RT;
    else if (IsEqualIID(riid, IID_IAudioProcessingObjectConfiguration) &&
             m_behaviour.hasConfiguration)
        target = Part::Config;

    if (ppv == nullptr)
        call.result = E_POINTER;
    else if (!target)
        call.result = E_NOINTERFACE;
    Record(call);
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (!target)
        return E_NOINTERFACE;
    // Counted for the part handed out, not the part asked: querying the Apo object for the RT
    // interface raises the RT count.
    ++m_counts[static_cast<int>(*target)];
    *ppv = Object(*target);
    return S_OK;
}

ULONG FakeEffect::AddRef(Part part)
{
    const LONG count = ++m_counts[static_cast<int>(part)];
    EffectCall call;
    call.name = std::string(PartName(part)) + ".AddRef";
    // The result field carries the new count, so a test can follow the balance from call to call.
    call.result = count;
    Record(call);
    return count;
}

// Each part reaches zero by itself, but the instance ends only when all do. With Apo and RT at 1,
// releasing Apo lists its final release and keeps the instance; releasing RT then calls End.
ULONG FakeEffect::Release(Part part)
{
    const LONG count = --m_counts[static_cast<int>(part)];
    EffectCall call;
    call.name = std::string(PartName(part)) + ".Release";
    call.result = count;
    Record(call);
    if (count != 0)
        return count;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finalReleases.push_back(PartName(part));
    }
    // Sends a text such as "FakeEffect RT released", which places the release among the other
    // texts of the debugger channel. The mutex is free by now, so a listener may look at the
    // records. Widening char by char is enough because the part names are ASCII.
    if (m_behaviour.traceFinalReleases) {
        const std::string text = std::string("FakeEffect ") + PartName(part) + " released";
        OutputDebugStringW(std::wstring(text.begin(), text.end()).c_str());
    }
    if (Count(Part::Apo) == 0 && Count(Part::RT) == 0 && Count(Part::Config) == 0)
        End(); // may free the instance: nothing of it is touched after this
    // A local value, so it can be returned even after End has freed the instance.
    return count;
}

// Calls from all parts and threads share one list, in the order they got the mutex. The mutex is
// not recursive, so a caller must not hold it.
void FakeEffect::Record(EffectCall call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
}

void FakeEffect::RecordStore(StoreCall call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_storeCalls.push_back(std::move(call));
}

// The chosen result is only returned at the end: even with a failing initializeResult, the stores
// are called, kept or given to the thread as the behaviour asks.
HRESULT FakeEffect::Initialize(UINT32 cbDataSize, BYTE* pbyData)
{
    EffectCall call;
    call.name = "Apo.Initialize";
    call.result = m_behaviour.initializeResult;
    call.size = cbDataSize;
    if (pbyData != nullptr)
        call.record = Copy(pbyData, cbDataSize);
    Record(call);

    IPropertyStore* endpoint = nullptr;
    IPropertyStore* sysFx = nullptr;
    int collectionCount = -1;
    // From a shorter record no pointer is read; both stores stay null, and the steps below skip
    // them.
    if (pbyData != nullptr && cbDataSize >= sizeof(APOInitSystemEffects2)) {
        // Record was given a copy of `call`, so the bytes in call.record are still there to read.
        const auto record = As<APOInitSystemEffects2>(call.record);
        endpoint = record.pAPOEndpointProperties;
        sysFx = record.pAPOSystemEffectsProperties;
        UINT devices = 0;
        if (record.pDeviceCollection != nullptr &&
            SUCCEEDED(record.pDeviceCollection->GetCount(&devices)))
            collectionCount = static_cast<int>(devices);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Borrowed pointers: remembering them adds no reference.
        m_endpointStore = endpoint;
        m_sysFxStore = sysFx;
        m_collectionCount = collectionCount;
    }

    if (m_behaviour.callStoresInInitialize)
        CallStores(endpoint, sysFx, false);
    if (m_behaviour.keepStores) {
        // These references are given back by End, when the last count has fallen to zero.
        TakeStores(endpoint, sysFx, false);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keptEndpoint = endpoint;
        m_keptSysFx = sysFx;
    }
    if (m_behaviour.storeThread) {
        // Taken before Initialize returns, since the caller may release its own references right
        // after. They belong to the thread, which gives them back, and come on top of those for
        // keepStores.
        TakeStores(endpoint, sysFx, false);
        // Keeps the instance alive until the thread has finished, even if COM's last reference
        // goes earlier.
        std::shared_ptr<FakeEffect> self = shared_from_this();
        std::thread thread([self, endpoint, sysFx] {
            {
                std::unique_lock<std::mutex> lock(self->m_mutex);
                // The condition is checked under the mutex, so a gate opened before the thread got
                // here is noticed and a wake-up without cause is ignored.
                self->m_gate.wait(lock, [&] { return self->m_gateOpen; });
            }
            self->CallStores(endpoint, sysFx, true);
            self->GiveStoresBack(endpoint, sysFx, true);
        });
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_thread.joinable())
            throw std::logic_error("the fake effect starts one store thread");
        m_thread = std::move(thread);
    }
    return call.result;
}

// Tries a value read, a query and the release of what the query gave, on each store that is not
// null. A store that answers the query adds three entries, one that gives no pointer adds two.
void FakeEffect::CallStores(IPropertyStore* endpoint, IPropertyStore* sysFx, bool onStoreThread)
{
    const std::pair<const char*, IPropertyStore*> stores[] = {{"Endpoint", endpoint},
                                                              {"SysFx", sysFx}};
    for (const auto& [name, store] : stores) {
        if (store == nullptr)
            continue;
        PROPVARIANT value;
        std::memset(&value, 0xAB, sizeof value); // a store must overwrite all of it
        HRESULT hr = store->GetValue(PKEY_AudioEndpoint_Disable_SysFx, &value);
        // Copied before PropVariantClear changes the value, so a test can look for filler bytes
        // the store left in place.
        RecordStore({name, "GetValue", onStoreThread, hr, Copy(&value, sizeof value)});
        // After a failure the value may still be filler, and clearing it could free a pointer made
        // of 0xAB bytes.
        if (SUCCEEDED(hr))
            PropVariantClear(&value);

        IPropertyStore* again = nullptr;
        hr = store->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&again));
        RecordStore({name, "QueryInterface", onStoreThread, hr, {}});
        if (again != nullptr) {
            const ULONG count = again->Release();
            // For Release, as for AddRef below, the result field holds the reference count
            // returned, not an error code.
            RecordStore({name, "Release", onStoreThread, static_cast<HRESULT>(count), {}});
        }
    }
}

// A null store is skipped and leaves no entry. Each call must be matched by one GiveStoresBack
// with the same pointers.
void FakeEffect::TakeStores(IPropertyStore* endpoint, IPropertyStore* sysFx, bool onStoreThread)
{
    if (endpoint != nullptr)
        RecordStore(
            {"Endpoint", "AddRef", onStoreThread, static_cast<HRESULT>(endpoint->AddRef()), {}});
    if (sysFx != nullptr)
        RecordStore({"SysFx", "AddRef", onStoreThread, static_cast<HRESULT>(sysFx->AddRef()), {}});
}

void FakeEffect::GiveStoresBack(IPropertyStore* endpoint, IPropertyStore* sysFx, bool onStoreThread)
{
    if (endpoint != nullptr)
        RecordStore(
            {"Endpoint", "Release", onStoreThread, static_cast<HRESULT>(endpoint->Release()), {}});
    if (sysFx != nullptr)
        RecordStore(
            {"SysFx", "Release", onStoreThread, static_cast<HRESULT>(sysFx->Release()), {}});
}

// Reached when the first query fails or all counts are zero. The kept stores are swapped out under
// the lock, which leaves null behind, and released without it, because recording the release takes
// the same mutex.
void FakeEffect::End()
{
    IPropertyStore* endpoint = nullptr;
    IPropertyStore* sysFx = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        std::swap(endpoint, m_keptEndpoint);
        std::swap(sysFx, m_keptSysFx);
    }
    GiveStoresBack(endpoint, sysFx, false);
    // Moved to a local, so m_self is already empty if this was the last owner and the instance is
    // destroyed at the closing brace.
    std::shared_ptr<FakeEffect> self = std::move(m_self);
}

// Owned by the class object; COM's references are only counted.
class FakeEffectClass::Factory final : public TestCounted<IClassFactory> {
public:
    // The owner must outlive the factory, which uses its behaviour and its list for each new
    // instance.
    explicit Factory(FakeEffectClass& owner) : m_owner(owner) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto instance = std::make_shared<FakeEffect>(m_owner.m_behaviour);
        {
            std::lock_guard<std::mutex> lock(m_owner.m_mutex);
            // Listed before Create runs, so an instance whose first query fails can still be
            // examined by the test.
            m_owner.m_instances.push_back(instance);
        }
        return instance->Create(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    FakeEffectClass& m_owner;
};

FakeEffectClass::FakeEffectClass(FakeEffectBehaviour behaviour)
    : m_behaviour(std::move(behaviour)), m_factory(std::make_unique<Factory>(*this))
{
    // A failure does not throw; it is kept in m_registerResult. REGCLS_MULTIPLEUSE lets the one
    // registration serve repeated creations.
    m_registerResult = CoRegisterClassObject(CLSID_TeppApo, m_factory.get(), CLSCTX_INPROC_SERVER,
                                             REGCLS_MULTIPLEUSE, &m_cookie);
    m_registered = SUCCEEDED(m_registerResult);
}

// JoinThreads opens the gates itself, so this does not hang when a test never let a store thread
// run.
FakeEffectClass::~FakeEffectClass()
{
    JoinThreads();
    Revoke();
}

HRESULT FakeEffectClass::Revoke()
{
    if (!m_registered)
        return S_FALSE;
    // Cleared first, so the destructor does not revoke the cookie again after a test has done so.
    m_registered = false;
    return CoRevokeClassObject(m_cookie);
}

size_t FakeEffectClass::InstanceCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_instances.size();
}

// Counts from 0 in order of creation. The list shares ownership, so the reference stays valid
// after COM's last release, for as long as this class object lives.
FakeEffect& FakeEffectClass::Instance(size_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_instances.size())
        throw std::out_of_range("no such fake effect instance");
    return *m_instances[index];
}

FakeEffect& FakeEffectClass::Last() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_instances.empty())
        throw std::out_of_range("no fake effect instance was created");
    return *m_instances.back();
}

void FakeEffectClass::JoinThreads()
{
    std::vector<std::shared_ptr<FakeEffect>> instances;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Joining works on a copy, so the factory can still add an instance while a join is
        // waiting.
        instances = m_instances;
    }
    for (const auto& instance : instances) {
        // The gate opens before the join; otherwise the join would wait for a thread that is
        // itself still waiting.
        instance->LetStoreThreadRun();
        // Empty when the instance started no thread or an earlier call already joined it.
        std::thread thread = instance->TakeThread();
        if (thread.joinable())
            thread.join();
    }
}

} // namespace zirir::test
