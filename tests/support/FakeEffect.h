// A fake of the hosted effect: a class of CLSID_TeppApo that a test registers in its own
// apartment, whose instances record every call with copies of what they were given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform.h"
#include "effect/ApoInterfaces.h"

namespace zirir::test {

using Bytes = std::vector<uint8_t>;

// A record as it was copied, e.g. As<APO_CONNECTION_PROPERTY>(call.inputs[0]).pBuffer.
template <typename T> T As(const Bytes& bytes)
{
    T value{};
    std::memcpy(&value, bytes.data(), bytes.size() < sizeof(T) ? bytes.size() : sizeof(T));
    return value;
}

// The sample the effect writes for one frame and channel of its output; `input` is the input
// connection's buffer.
using OutputFunction = std::function<float(UINT32 frame, UINT32 channel, const float* input)>;

// What an instance does; each instance copies the class's behaviour when it is created.
struct FakeEffectBehaviour {
    HRESULT initializeResult = S_OK;
    bool hasRT = true;            // answers IAudioProcessingObjectRT
    bool hasConfiguration = true; // answers IAudioProcessingObjectConfiguration
    HRESULT lockResult = S_OK;
    HRESULT unlockResult = S_OK;
    // Initialize calls each store of its record: GetValue(PKEY_AudioEndpoint_Disable_SysFx), then
    // QueryInterface(IID_IPropertyStore) and Release of what that gave.
    bool callStoresInInitialize = false;
    // Initialize takes a reference on each store; the instance gives them back when its last
    // interface is released.
    bool keepStores = false;
    // Initialize takes a reference on each store for a thread of the effect's own, which waits
    // until LetStoreThreadRun() or the class's JoinThreads(), then makes the calls above and gives
    // its references back.
    bool storeThread = false;
    // APOProcess leaves the output buffer as it is, as an effect that refused its lock may.
    bool writesNothing = false;
    // Output channels 0 and 1 of every frame; null copies the input read as two interleaved
    // channels (output sample n = input sample n).
    OutputFunction output;
    // Each interface whose count reaches 0 writes "FakeEffect <Part> released" to the debugger
    // channel, so that a recording shows the releases among the library's own texts.
    bool traceFinalReleases = false;
    // Written into the output connection's u32BufferFlags after the output, when set.
    std::optional<APO_BUFFER_FLAGS> outputFlags;
};

// One call that reached an instance.
struct EffectCall {
    // Interface and method: "Apo.Initialize", "Config.LockForProcess", "RT.APOProcess",
    // "Config.Release", "Apo.QueryInterface(IAudioProcessingObjectRT)".
    std::string name;
    HRESULT result = S_OK; // what the effect answered; AddRef and Release: the new count
    // Initialize: cbDataSize and the bytes at pbyData.
    UINT32 size = 0;
    Bytes record;
    // LockForProcess and APOProcess: the counts, the address of each record and its bytes
    // (descriptors of 40 bytes; property records of 24, as they were before the output).
    UINT32 numInputs = 0;
    UINT32 numOutputs = 0;
    std::vector<const void*> inputAddresses;
    std::vector<const void*> outputAddresses;
    std::vector<Bytes> inputs;
    std::vector<Bytes> outputs;
    // LockForProcess: each descriptor's format as its media type gives it (18 + cbSize bytes).
    std::vector<Bytes> inputFormats;
    std::vector<Bytes> outputFormats;
};

// One call the effect made on a property store of its initialisation record.
struct StoreCall {
    std::string store;          // "Endpoint" or "SysFx"
    std::string name;           // "GetValue", "QueryInterface", "AddRef", "Release"
    bool onStoreThread = false; // made by the effect's own thread
    HRESULT result = S_OK;      // AddRef and Release: the count they returned
    Bytes value;                // GetValue: the 24 bytes of the PROPVARIANT
};

enum class Part { Apo, RT, Config };

// One instance of the effect: an object per interface, each with its own count.
class FakeEffect : public std::enable_shared_from_this<FakeEffect> {
public:
    explicit FakeEffect(const FakeEffectBehaviour& behaviour);
    ~FakeEffect();

    std::vector<EffectCall> Calls() const;
    // The names of every call but QueryInterface, AddRef and Release, in order.
    std::vector<std::string> Operations() const;
    // The interfaces ("Apo", "RT", "Config") in the order their counts reached 0.
    std::vector<std::string> FinalReleases() const;
    LONG Count(Part part) const;
    bool Ended() const; // every count is back at 0
    std::vector<StoreCall> StoreCalls() const;

    // What the last Initialize found in its record; -1 for no device collection.
    IPropertyStore* EndpointStore() const;
    IPropertyStore* SysFxStore() const;
    int CollectionCount() const;

    // Opens the store thread's gate; its calls then run while the test goes on.
    void LetStoreThreadRun();

    // For the class factory: the first reference, for riid; and the thread it started, if any.
    HRESULT Create(REFIID riid, void** ppv);
    std::thread TakeThread();

private:
    class ApoObject;
    class RtObject;
    class ConfigObject;
    friend class ApoObject;
    friend class RtObject;
    friend class ConfigObject;

    IUnknown* Object(Part part);
    HRESULT QueryInterface(Part from, REFIID riid, void** ppv);
    ULONG AddRef(Part part);
    ULONG Release(Part part);
    void Record(EffectCall call);
    void RecordStore(StoreCall call);
    HRESULT Initialize(UINT32 cbDataSize, BYTE* pbyData);
    void CallStores(IPropertyStore* endpoint, IPropertyStore* sysFx, bool onStoreThread);
    void TakeStores(IPropertyStore* endpoint, IPropertyStore* sysFx, bool onStoreThread);
    void GiveStoresBack(IPropertyStore* endpoint, IPropertyStore* sysFx, bool onStoreThread);
    void End();

    const FakeEffectBehaviour m_behaviour;
    std::atomic<LONG> m_counts[3] = {};
    std::unique_ptr<ApoObject> m_apo;
    std::unique_ptr<RtObject> m_rt;
    std::unique_ptr<ConfigObject> m_config;

    mutable std::mutex m_mutex;
    std::vector<EffectCall> m_calls;
    std::vector<StoreCall> m_storeCalls;
    std::vector<std::string> m_finalReleases;
    IPropertyStore* m_endpointStore = nullptr;
    IPropertyStore* m_sysFxStore = nullptr;
    int m_collectionCount = -1;
    IPropertyStore* m_keptEndpoint = nullptr;
    IPropertyStore* m_keptSysFx = nullptr;
    bool m_ended = false;

    std::condition_variable m_gate;
    bool m_gateOpen = false;
    std::thread m_thread; // until the class takes it

    // Keeps the instance alive while any interface is referenced, also past the class.
    std::shared_ptr<FakeEffect> m_self;
};

// The effect's class, registered with CoRegisterClassObject(CLSCTX_INPROC_SERVER,
// REGCLS_MULTIPLEUSE) in the calling thread's apartment for the lifetime of the object, which must
// be shorter than the thread's COM (declare a ScopedCom first). Destroy it, or call JoinThreads(),
// before unloading the library: the store threads call into the library's store.
class FakeEffectClass {
public:
    explicit FakeEffectClass(FakeEffectBehaviour behaviour = {});
    ~FakeEffectClass();
    FakeEffectClass(const FakeEffectClass&) = delete;
    FakeEffectClass& operator=(const FakeEffectClass&) = delete;

    HRESULT RegisterResult() const { return m_registerResult; }
    // Takes the registration back before the object goes, keeping its instances and their
    // records; CoRevokeClassObject's answer, or S_FALSE when nothing is registered.
    HRESULT Revoke();
    // Applies to instances created from now on.
    FakeEffectBehaviour& Behaviour() { return m_behaviour; }

    size_t InstanceCount() const;
    FakeEffect& Instance(size_t index = 0) const; // in the order of creation
    FakeEffect& Last() const;

    // Opens every store thread's gate and waits for the threads to end.
    void JoinThreads();

private:
    class Factory;

    FakeEffectBehaviour m_behaviour;
    std::unique_ptr<Factory> m_factory;
    HRESULT m_registerResult = E_FAIL;
    DWORD m_cookie = 0;
    bool m_registered = false;

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<FakeEffect>> m_instances;
};

} // namespace zirir::test
