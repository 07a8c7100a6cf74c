// The reference effect through its module's exports: the server, validation, and the signal path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "EffectFakes.h"
#include "EffectModule.h"
#include "HResult.h"
#include "NamedCases.h"

namespace zirir::test {
namespace {

// Loads the effect's module and drives it as an audio engine would, through its exports and the
// COM interfaces they lead to. The first tests need no effect set up and look at the class factory
// and at when the module may be unloaded. The later ones share a fixture that creates one effect,
// holds three of its interfaces and checks at the end that the references on its fakes are back at
// one. An effect must be initialised, then locked, before it processes. Signal tests synthesise
// microphone frames, send them through in blocks of 800 and compare levels, signs or exact samples
// of the output.
constexpr UINT32 kFrames = 800;
constexpr UINT32 kMics = 4;
// Output channel 0 carries the beam, the average of the four microphones, and channel 1 carries
// microphone 0 alone. With system effects disabled the two channels are microphones 0 and 1
// instead.
constexpr UINT32 kOuts = 2;
constexpr double kRate = 16000.0;
const double kPi = std::acos(-1.0);
// An interface id that both the factory and the effect must answer with E_NOINTERFACE.
constexpr IID kOtherIid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// ---- The in-process server ----------------------------------------------------------------

struct ClassObjectCase {
    const char* name;
    CLSID clsid;
    IID iid;
    HRESULT expected;
};

ZIRIR_NAMED_CASE(ClassObjectCase, name)

class ClassObject : public testing::TestWithParam<ClassObjectCase> {};

// Asks the export for one class and interface pair. The result pointer starts out non-null, so a
// refusal has to write null to pass.
TEST_P(ClassObject, IsGivenOnlyForItsOwnClass)
{
    ComApartment com;
    EffectModule module;
    void* pObject = &module; // anything but null, to see it cleared
    EXPECT_HR(module.GetClassObject(GetParam().clsid, GetParam().iid, &pObject),
              GetParam().expected);
    // The success branch gives its reference back at once; otherwise the unload check below would
    // see a living object.
    if (SUCCEEDED(GetParam().expected)) {
        ASSERT_NE(pObject, nullptr);
        static_cast<IUnknown*>(pObject)->Release();
    } else {
        EXPECT_EQ(pObject, nullptr);
    }
    // Holds after a success and after a refusal alike, so a refused request that left an object or
    // a count behind fails here.
    EXPECT_HR(module.CanUnloadNow(), S_OK);
}

// A class id the module does not serve. The Initialize cases use it again, as a record addressed
// to another class.
constexpr CLSID kOtherClsid = {
    0xAA4CE0BA, 0xE016, 0x4FE4, {0xB4, 0x4C, 0x3E, 0x42, 0x08, 0x10, 0x03, 0x01}};

// Each refusal has one thing wrong: OtherInterface keeps the right class, while OtherClass and
// NullClass ask for an interface the factory does have. The expected code therefore tells which of
// the two was refused.
INSTANTIATE_TEST_SUITE_P(
    Server, ClassObject,
    testing::Values(
        ClassObjectCase{"Factory", CLSID_TeppApo, IID_IClassFactory, S_OK},
        ClassObjectCase{"Unknown", CLSID_TeppApo, IID_IUnknown, S_OK},
        ClassObjectCase{"OtherInterface", CLSID_TeppApo, kOtherIid, E_NOINTERFACE},
        ClassObjectCase{"OtherClass", kOtherClsid, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        ClassObjectCase{"NullClass", GUID_NULL, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE}),
    CaseName());

// Class and interface are both valid here, so the null address is the one reason left for the
// refusal.
TEST(ReferenceEffectServer, RefusesANullResultAddress)
{
    ComApartment com;
    EffectModule module;
    EXPECT_HR(module.GetClassObject(CLSID_TeppApo, IID_IClassFactory, nullptr), E_POINTER);
}

TEST(ReferenceEffectServer, CanUnloadOnlyWithoutObjectsOrLocks)
{
    ComApartment com;
    EffectModule module;
    EXPECT_HR(module.CanUnloadNow(), S_OK);

    IClassFactory* pFactory = nullptr;
    ASSERT_HR(module.GetClassObject(CLSID_TeppApo, IID_IClassFactory,
                                    reinterpret_cast<void**>(&pFactory)),
              S_OK);
    // The factory itself counts as a living object, before any effect has been created.
    EXPECT_HR(module.CanUnloadNow(), S_FALSE);
    IUnknown* pEffect = nullptr;
    ASSERT_HR(pFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pEffect)),
              S_OK);
    // A return of 0 proves the factory is gone, so the S_FALSE that follows can come from the
    // effect alone.
    EXPECT_EQ(pFactory->Release(), 0u);
    EXPECT_HR(module.CanUnloadNow(), S_FALSE) << "an effect object lives";
    EXPECT_EQ(pEffect->Release(), 0u);
    EXPECT_HR(module.CanUnloadNow(), S_OK);

    ASSERT_HR(module.GetClassObject(CLSID_TeppApo, IID_IClassFactory,
                                    reinterpret_cast<void**>(&pFactory)),
              S_OK);
    // The lock has to outlive the factory that took it. It is later undone through a second
    // factory, which works only if the lock count belongs to the module and not to one factory
    // object.
    EXPECT_HR(pFactory->LockServer(TRUE), S_OK);
    EXPECT_EQ(pFactory->Release(), 0u);
    EXPECT_HR(module.CanUnloadNow(), S_FALSE) << "the server is locked";
    // A locked server with no objects still hands out its factory; without that the lock could not
    // be taken off again.
    ASSERT_HR(module.GetClassObject(CLSID_TeppApo, IID_IClassFactory,
                                    reinterpret_cast<void**>(&pFactory)),
              S_OK);
    EXPECT_HR(pFactory->LockServer(FALSE), S_OK);
    EXPECT_EQ(pFactory->Release(), 0u);
    EXPECT_HR(module.CanUnloadNow(), S_OK);
}

TEST(ReferenceEffectServer, FactoryRefusesAggregationAndUnknownInterfaces)
{
    ComApartment com;
    EffectModule module;
    IClassFactory* pFactory = nullptr;
    ASSERT_HR(module.GetClassObject(CLSID_TeppApo, IID_IClassFactory,
                                    reinterpret_cast<void**>(&pFactory)),
              S_OK);
    // Any COM object can play the outer object. This fake is used because its count shows at the
    // end whether the refused call kept a reference to it.
    FakePropertyStore outer;
    void* pObject = &outer;
    // IID_IUnknown is the one interface COM allows to be asked for when aggregating, so the
    // refusal is about aggregation itself and not about the interface.
    EXPECT_HR(pFactory->CreateInstance(&outer, IID_IUnknown, &pObject), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(pObject, nullptr);
    // Set to non-null again, because the call before has just cleared it.
    pObject = &outer;
    EXPECT_HR(pFactory->CreateInstance(nullptr, kOtherIid, &pObject), E_NOINTERFACE);
    EXPECT_EQ(pObject, nullptr);
    EXPECT_HR(pFactory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(pFactory->Release(), 0u);
    // The refused instance was destroyed, not leaked.
    EXPECT_HR(module.CanUnloadNow(), S_OK);
    EXPECT_EQ(outer.Count(), 1u);
}

// ---- One effect object, as the library holds it ------------------------------------------

// Buffers laid out as the library lays them out: 800 frames of four floats in, two floats out.
struct Connection {
    // One block each way: 800 * 4 = 3200 floats in and 800 * 2 = 1600 floats out. The descriptors
    // keep the raw addresses, so these vectors must not be resized.
    std::vector<float> input = std::vector<float>(kFrames * kMics, 0.0f);
    std::vector<float> output = std::vector<float>(kFrames * kOuts, 0.0f);
    FakeMediaType inputFormat;
    FakeMediaType outputFormat;
    APO_CONNECTION_DESCRIPTOR inputDescriptor{};
    APO_CONNECTION_DESCRIPTOR outputDescriptor{};
    // These one-entry arrays point at members of this same object, so a Connection has to be used
    // in place: the pointers in a copy would still lead to the first one.
    APO_CONNECTION_DESCRIPTOR* inputDescriptors[1] = {&inputDescriptor};
    APO_CONNECTION_DESCRIPTOR* outputDescriptors[1] = {&outputDescriptor};
    // The counts are separate from the arrays so that a case can claim 0 or 2 connections. The
    // arrays still hold one entry, so a wrong count has to be refused before a second entry is
    // read.
    UINT32 numInputs = 1;
    UINT32 numOutputs = 1;
    APO_CONNECTION_PROPERTY inputProperty{};
    APO_CONNECTION_PROPERTY outputProperty{};
    APO_CONNECTION_PROPERTY* inputProperties[1] = {&inputProperty};
    APO_CONNECTION_PROPERTY* outputProperties[1] = {&outputProperty};

    Connection()
    {
        for (APO_CONNECTION_DESCRIPTOR* d : {&inputDescriptor, &outputDescriptor}) {
            d->Type = APO_CONNECTION_BUFFER_TYPE_ALLOCATED;
            d->u32MaxFrameCount = kFrames;
            d->u32Signature = 0x41434453;
        }
        inputDescriptor.pBuffer = reinterpret_cast<UINT_PTR>(input.data());
        outputDescriptor.pBuffer = reinterpret_cast<UINT_PTR>(output.data());
        // The formats are entered without an AddRef. Their count is therefore 1 before the lock,
        // and the tear-down expects to find 1 again.
        inputDescriptor.pFormat = &inputFormat;
        outputDescriptor.pFormat = &outputFormat;
    }
};

// Gives each test its own effect, with the fakes it is connected to. Tests call Initialize, Lock
// and Process in that order, or leave a step out on purpose to see the refusal.
class ReferenceEffect : public testing::Test {
protected:
    void SetUp() override
    {
        // S_OK exactly: S_FALSE would mean that COM was already initialised on this thread, by
        // something that outlived an earlier test.
        ASSERT_HR(com.hr, S_OK);
        IClassFactory* pFactory = nullptr;
        ASSERT_HR(module.GetClassObject(CLSID_TeppApo, IID_IClassFactory,
                                        reinterpret_cast<void**>(&pFactory)),
                  S_OK);
        ASSERT_HR(pFactory->CreateInstance(nullptr, IID_IAudioProcessingObject,
                                           reinterpret_cast<void**>(&apo)),
                  S_OK);
        // Let go before the effect is used, so the effect has to live without its factory, and the
        // unload check at the end depends on the effect alone.
        pFactory->Release();
        // Each successful QueryInterface adds a reference, so a test starts with three on the
        // effect: apo, rt and config. The identity test counts on that number.
        ASSERT_HR(apo->QueryInterface(IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&rt)),
                  S_OK);
        ASSERT_HR(apo->QueryInterface(IID_IAudioProcessingObjectConfiguration,
                                      reinterpret_cast<void**>(&config)),
                  S_OK);
    }

    // The effect goes first, since the counts are meaningful only once it has let go. Many tests
    // end with the effect still locked, so this also checks that destroying a locked effect
    // returns what it holds.
    void TearDown() override
    {
        ReleaseEffect();
        // Whatever a test did, every reference the effect took is given back with its end.
        EXPECT_EQ(sysFxStore.Count(), 1u);
        EXPECT_EQ(endpointStore.Count(), 1u);
        EXPECT_EQ(devices.Count(), 1u);
        EXPECT_EQ(connection.inputFormat.Count(), 1u);
        EXPECT_EQ(connection.outputFormat.Count(), 1u);
        EXPECT_HR(module.CanUnloadNow(), S_OK);
    }

    // The null test covers a SetUp that stopped halfway, after which gtest still runs TearDown.
    // Setting the pointers to null lets a test call this itself without TearDown releasing a
    // second time.
    void ReleaseEffect()
    {
        for (IUnknown* pInterface : {static_cast<IUnknown*>(config), static_cast<IUnknown*>(rt),
                                     static_cast<IUnknown*>(apo)})
            if (pInterface != nullptr)
                pInterface->Release();
        config = nullptr;
        rt = nullptr;
        apo = nullptr;
    }

    // The record the library builds when a capture endpoint exists.
    APOInitSystemEffects2 InitRecord()
    {
        // Starts zeroed, so the fields not set here are null or 0. The stores and the collection
        // go in without an AddRef: an effect that wants to keep one must take its own reference.
        APOInitSystemEffects2 record{};
        record.APOInit.cbSize = sizeof(record);
        record.APOInit.clsid = CLSID_TeppApo;
        record.pAPOEndpointProperties = &endpointStore;
        record.pAPOSystemEffectsProperties = &sysFxStore;
        record.pDeviceCollection = &devices;
        return record;
    }

    HRESULT Initialize()
    {
        // The record lives on this stack frame and is gone when the call returns, so the effect
        // has to copy out what it needs while it is being initialised.
        APOInitSystemEffects2 record = InitRecord();
        return apo->Initialize(sizeof(record), reinterpret_cast<BYTE*>(&record));
    }

    HRESULT Lock()
    {
        // Passes whatever the connection holds at this moment, so a test makes its changes to
        // counts, descriptors or formats before calling Lock.
        return config->LockForProcess(connection.numInputs, connection.inputDescriptors,
                                      connection.numOutputs, connection.outputDescriptors);
    }

    void Process(UINT32 inputFlags = BUFFER_VALID)
    {
        // The properties are filled anew for each block and name the Connection's own vectors,
        // even when a case has pointed the descriptors elsewhere. The output flags are left alone:
        // they start at 0 and afterwards hold what the effect last wrote. APOProcess returns
        // nothing, so the output buffer and the output property are all a test can check.
        connection.inputProperty.pBuffer = reinterpret_cast<UINT_PTR>(connection.input.data());
        connection.inputProperty.u32ValidFrameCount = kFrames;
        connection.inputProperty.u32BufferFlags = static_cast<APO_BUFFER_FLAGS>(inputFlags);
        connection.outputProperty.pBuffer = reinterpret_cast<UINT_PTR>(connection.output.data());
        connection.outputProperty.u32ValidFrameCount = kFrames;
        rt->APOProcess(1, connection.inputProperties, 1, connection.outputProperties);
    }

    // Runs microphone signals (frames of four, as recorded) through the effect block by block,
    // with the sign inverted as the library inverts it; returns the interleaved stereo output.
    std::vector<float> Run(const std::vector<float>& microphones)
    {
        std::vector<float> result;
        // Steps by 3200 samples and takes whole blocks only; a shorter rest at the end would be
        // dropped. The signals used here fit: 1.25 seconds are 20000 frames, or 25 blocks. The
        // filter history runs on from block to block, and also from one Run to the next on the
        // same effect.
        for (size_t first = 0; first + kFrames * kMics <= microphones.size();
             first += kFrames * kMics) {
            for (UINT32 i = 0; i < kFrames * kMics; ++i)
                connection.input[i] = -microphones[first + i];
            Process();
            EXPECT_EQ(connection.outputProperty.u32BufferFlags, BUFFER_VALID);
            EXPECT_EQ(connection.outputProperty.u32ValidFrameCount, kFrames);
            // Copied out now because the next block overwrites the same output buffer.
            result.insert(result.end(), connection.output.begin(), connection.output.end());
        }
        return result;
    }

    void InitializeAndLock()
    {
        // The helper returns void because a failing ASSERT in gtest returns from the function it
        // stands in.
        ASSERT_HR(Initialize(), S_OK);
        ASSERT_HR(Lock(), S_OK);
    }

    // Declared first so that they outlive the effect and the module.
    ComApartment com;
    FakePropertyStore sysFxStore;
    FakePropertyStore endpointStore;
    FakeDeviceCollection devices;
    Connection connection;
    EffectModule module;
    // Raw pointers owning one reference each, null when none is held. ReleaseEffect gives them
    // back, and it has to run before the members above are destroyed.
    IAudioProcessingObject* apo = nullptr;
    IAudioProcessingObjectRT* rt = nullptr;
    IAudioProcessingObjectConfiguration* config = nullptr;
};

// COM identifies an object by its IUnknown pointer, so the same address has to come back whichever
// interface is asked.
TEST_F(ReferenceEffect, AllInterfacesShareOneIdentityAndOneCount)
{
    IUnknown* pFromApo = nullptr;
    IUnknown* pFromRt = nullptr;
    IUnknown* pFromConfig = nullptr;
    ASSERT_HR(apo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pFromApo)), S_OK);
    ASSERT_HR(rt->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pFromRt)), S_OK);
    ASSERT_HR(config->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pFromConfig)), S_OK);
    EXPECT_EQ(pFromApo, pFromRt);
    EXPECT_EQ(pFromApo, pFromConfig);
    // Three held by the fixture, three just taken.
    EXPECT_EQ(rt->AddRef(), 7u);
    // Taken through rt and given back through config: going from 7 to 6 shows one shared counter
    // and not one for each interface.
    EXPECT_EQ(config->Release(), 6u);
    pFromApo->Release();
    pFromRt->Release();
    // The two releases before bring the count to 4, so this one leaves 3, the fixture's own
    // references.
    EXPECT_EQ(pFromConfig->Release(), 3u);

    void* pObject = apo;
    EXPECT_HR(apo->QueryInterface(kOtherIid, &pObject), E_NOINTERFACE);
    EXPECT_EQ(pObject, nullptr);
    EXPECT_HR(apo->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ReferenceEffect, HoldsItsOwnStoreReferencesUntilItsEnd)
{
    ASSERT_HR(Initialize(), S_OK);
    // One is the fake's own count, the other is the reference the effect took.
    EXPECT_EQ(sysFxStore.Count(), 2u);
    EXPECT_EQ(endpointStore.Count(), 2u);
    // The collection is only the initialisation call's.
    EXPECT_EQ(devices.Count(), 1u);
    // The second call has to be refused before it takes references again; otherwise the counts
    // below would read 3.
    EXPECT_HR(Initialize(), APOERR_ALREADY_INITIALIZED);
    EXPECT_EQ(sysFxStore.Count(), 2u);
    EXPECT_EQ(endpointStore.Count(), 2u);
    // Released here and not in TearDown, so that the drop from 2 to 1 is seen to come from the end
    // of the effect.
    ReleaseEffect();
    EXPECT_EQ(sysFxStore.Count(), 1u);
    EXPECT_EQ(endpointStore.Count(), 1u);
}

// ---- Initialize ----------------------------------------------------------------------------

struct InitializeCase {
    const char* name;
    // Receives a valid record, its right size and false, and alters what the case is about.
    // Setting nullRecord makes the test pass a null address while the size stays valid.
    std::function<void(APOInitSystemEffects2& record, UINT32& size, bool& nullRecord)> change;
    HRESULT expected;
};
ZIRIR_NAMED_CASE(InitializeCase, name)

class InitializeValidation : public ReferenceEffect,
                             public testing::WithParamInterface<InitializeCase> {};

TEST_P(InitializeValidation, AnswersWithTheMatchingCode)
{
    // Room behind the record, so that a larger size reads nothing outside the test's memory.
    struct {
        APOInitSystemEffects2 record;
        BYTE tail[16];
    } data{};
    // The record is the first member, so the address of data passed below is also the record's
    // address, with the tail directly behind it.
    data.record = InitRecord();
    UINT32 size = sizeof(APOInitSystemEffects2);
    bool nullRecord = false;
    GetParam().change(data.record, size, nullRecord);
    EXPECT_HR(apo->Initialize(size, nullRecord ? nullptr : reinterpret_cast<BYTE*>(&data)),
              GetParam().expected);
    // After a refusal the same effect gets a valid record. A half-finished first attempt would
    // show either as a store count of 2 or as a refusal of this second call.
    if (FAILED(GetParam().expected)) {
        EXPECT_EQ(sysFxStore.Count(), 1u) << "a refused record leaves no reference taken";
        EXPECT_EQ(endpointStore.Count(), 1u);
        EXPECT_HR(Initialize(), S_OK) << "a refusal does not count as an initialisation";
    }
    // Both branches arrive here with an initialised effect. For the cases with null stores it also
    // shows that the effect can be locked without them.
    EXPECT_HR(Lock(), S_OK);
}

// The size has to match exactly: 87 and 89 are the neighbours of the 88 bytes the full record
// takes in a 64-bit build, and 20 is the base part alone, a 4-byte size and a 16-byte class id.
// RecordSizeDisagrees passes the right argument but writes 40 inside the record, so both places
// have to be checked.
INSTANTIATE_TEST_SUITE_P(
    Records, InitializeValidation,
    testing::Values(
        InitializeCase{"Valid", [](APOInitSystemEffects2&, UINT32&, bool&) {}, S_OK},
        InitializeCase{"NoEndpointNoCollection",
                       [](APOInitSystemEffects2& r, UINT32&, bool&) {
                           r.pAPOEndpointProperties = nullptr;
                           r.pDeviceCollection = nullptr;
                       },
                       S_OK},
        InitializeCase{"NoStoresAtAll",
                       [](APOInitSystemEffects2& r, UINT32&, bool&) {
                           // Without this store there is no system effects setting to read, and
                           // that must not stop the initialisation.
                           r.pAPOEndpointProperties = nullptr;
                           r.pAPOSystemEffectsProperties = nullptr;
                       },
                       S_OK},
        InitializeCase{"NullRecord", [](APOInitSystemEffects2&, UINT32&, bool& n) { n = true; },
                       E_POINTER},
        InitializeCase{"SizeZero", [](APOInitSystemEffects2&, UINT32& s, bool&) { s = 0; },
                       E_INVALIDARG},
        InitializeCase{"BaseRecordSize", [](APOInitSystemEffects2&, UINT32& s, bool&) { s = 20; },
                       E_INVALIDARG},
        InitializeCase{"OneByteShort", [](APOInitSystemEffects2&, UINT32& s, bool&) { s = 87; },
                       E_INVALIDARG},
        InitializeCase{"OneByteLong", [](APOInitSystemEffects2&, UINT32& s, bool&) { s = 89; },
                       E_INVALIDARG},
        InitializeCase{"RecordSizeDisagrees",
                       [](APOInitSystemEffects2& r, UINT32&, bool&) { r.APOInit.cbSize = 40; },
                       E_INVALIDARG},
        InitializeCase{
            "OtherClass",
            [](APOInitSystemEffects2& r, UINT32&, bool&) { r.APOInit.clsid = kOtherClsid; },
            APOERR_INVALID_APO_CLSID},
        InitializeCase{
            "NullClass",
            [](APOInitSystemEffects2& r, UINT32&, bool&) { r.APOInit.clsid = GUID_NULL; },
            APOERR_INVALID_APO_CLSID}),
    CaseName());

TEST_F(ReferenceEffect, AcceptsAnUnalignedRecord)
{
    // One byte of padding puts the record at offset 1 of a struct made of bytes. It is filled with
    // memcpy because writing its fields through a misaligned pointer would be undefined behaviour.
    struct {
        BYTE pad[1];
        BYTE bytes[sizeof(APOInitSystemEffects2)];
    } data{};
    APOInitSystemEffects2 record = InitRecord();
    std::memcpy(data.bytes, &record, sizeof(record));
    EXPECT_HR(apo->Initialize(sizeof(record), data.bytes), S_OK);
    // A count of 2 shows that the store's address was read correctly from the shifted bytes, not
    // merely that the call returned S_OK.
    EXPECT_EQ(sysFxStore.Count(), 2u);
}

// ---- LockForProcess and UnlockForProcess ---------------------------------------------------

FormatBytes Changed(std::initializer_list<std::pair<size_t, BYTE>> changes)
{
    // Works on a copy of the accepted stream format, so a result differs from it only at the
    // offsets given and a refusal can be traced to those bytes.
    FormatBytes bytes = kStreamFormatBytes;
    for (const auto& change : changes)
        bytes[change.first] = change.second;
    return bytes;
}

// In a WAVEFORMATEX the sample rate starts at byte 4, low byte first: 0xBB80 is 48000. The average
// bytes per second at byte 8 change with it to 0x02EE00, or 192000, four times the rate, so the
// header stays consistent with itself.
const FormatBytes k48kHz = Changed({{4, 0x80}, {5, 0xBB}, {8, 0x00}, {9, 0xEE}, {10, 0x02}});
// Byte 18 is the first one after the 18-byte WAVEFORMATEX and holds the valid bits per sample of
// the extensible form.
const FormatBytes kValidBits16 = Changed({{18, 16}});
// Byte 24 begins the sub-format GUID, where 3 stands for IEEE float. The effect handles its
// samples as floats, yet a format that declares float is refused.
const FormatBytes kFloatSubFormat = Changed({{24, 3}});
// Format tag 1 is plain PCM, and the extension size at byte 16 becomes 0 to match. The bytes
// behind it stay, so the effect has to look at the header and not just at the sub-format.
const FormatBytes kPlainPcmHeader = Changed({{0, 1}, {1, 0}, {16, 0}});

struct LockCase {
    const char* name;
    // Gets the fixture's valid connection to alter, and spare memory for the cases that depend on
    // where the buffers lie relative to each other.
    std::function<void(Connection& c, std::vector<float>& arena)> change;
    HRESULT expected;
};
ZIRIR_NAMED_CASE(LockCase, name)

// Points both buffers into one arena, at float offsets.
void PlaceBuffers(Connection& c, std::vector<float>& arena, size_t input, size_t output)
{
    c.inputDescriptor.pBuffer = reinterpret_cast<UINT_PTR>(arena.data() + input);
    c.outputDescriptor.pBuffer = reinterpret_cast<UINT_PTR>(arena.data() + output);
}

class LockValidation : public ReferenceEffect, public testing::WithParamInterface<LockCase> {};

TEST_P(LockValidation, AnswersWithTheMatchingCode)
{
    ASSERT_HR(Initialize(), S_OK);
    // 9600 floats, more than the 3200 of the input and the 1600 of the output laid end to end in
    // either order.
    std::vector<float> arena(3 * kFrames * kMics);
    GetParam().change(connection, arena);
    EXPECT_HR(Lock(), GetParam().expected);
    if (FAILED(GetParam().expected)) {
        EXPECT_HR(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED)
            << "a refused lock leaves the effect unlocked";
        // And it does not process: the output stays as it was.
        std::fill(connection.output.begin(), connection.output.end(), 7.0f);
        // Process hands over valid properties whatever the case broke in the descriptors, so it is
        // the missing lock alone that keeps the effect from writing over the sevens.
        Process();
        EXPECT_EQ(connection.output, std::vector<float>(kFrames * kOuts, 7.0f));
    } else {
        EXPECT_HR(config->UnlockForProcess(), S_OK);
    }
}

// The overlap cases test the exact border. The input covers 3200 floats, so an output at 3199
// shares one float with it and is refused, while one at 3200 only touches it and is accepted. In
// the other order the output covers 1600 floats, so an input at 1599 is refused and one at 1600
// accepted. Frame counts other than 800 are refused on both sides, but a wrong output count has
// its own code.
INSTANTIATE_TEST_SUITE_P(
    Connections, LockValidation,
    testing::Values(
        LockCase{"Valid", [](Connection&, std::vector<float>&) {}, S_OK},
        LockCase{"NoInput", [](Connection& c, std::vector<float>&) { c.numInputs = 0; },
                 APOERR_NUM_CONNECTIONS_INVALID},
        LockCase{"NoOutput", [](Connection& c, std::vector<float>&) { c.numOutputs = 0; },
                 APOERR_NUM_CONNECTIONS_INVALID},
        LockCase{"TwoInputs", [](Connection& c, std::vector<float>&) { c.numInputs = 2; },
                 APOERR_NUM_CONNECTIONS_INVALID},
        LockCase{"TwoOutputs", [](Connection& c, std::vector<float>&) { c.numOutputs = 2; },
                 APOERR_NUM_CONNECTIONS_INVALID},
        LockCase{"NullInputDescriptor",
                 [](Connection& c, std::vector<float>&) { c.inputDescriptors[0] = nullptr; },
                 E_POINTER},
        LockCase{"NullOutputDescriptor",
                 [](Connection& c, std::vector<float>&) { c.outputDescriptors[0] = nullptr; },
                 E_POINTER},
        LockCase{"NoInputFormat",
                 [](Connection& c, std::vector<float>&) { c.inputDescriptor.pFormat = nullptr; },
                 APOERR_INVALID_CONNECTION_FORMAT},
        LockCase{"NoOutputFormat",
                 [](Connection& c, std::vector<float>&) { c.outputDescriptor.pFormat = nullptr; },
                 APOERR_INVALID_CONNECTION_FORMAT},
        LockCase{"Input48kHz",
                 [](Connection& c, std::vector<float>&) { c.inputFormat.SetFormat(k48kHz); },
                 APOERR_FORMAT_NOT_SUPPORTED},
        LockCase{"InputValidBits16",
                 [](Connection& c, std::vector<float>&) { c.inputFormat.SetFormat(kValidBits16); },
                 APOERR_FORMAT_NOT_SUPPORTED},
        LockCase{
            "OutputFloatSubFormat",
            [](Connection& c, std::vector<float>&) { c.outputFormat.SetFormat(kFloatSubFormat); },
            APOERR_FORMAT_NOT_SUPPORTED},
        LockCase{
            "OutputPlainPcmHeader",
            [](Connection& c, std::vector<float>&) { c.outputFormat.SetFormat(kPlainPcmHeader); },
            APOERR_FORMAT_NOT_SUPPORTED},
        LockCase{"InputFrames0",
                 [](Connection& c, std::vector<float>&) { c.inputDescriptor.u32MaxFrameCount = 0; },
                 E_INVALIDARG},
        LockCase{
            "InputFrames801",
            [](Connection& c, std::vector<float>&) { c.inputDescriptor.u32MaxFrameCount = 801; },
            E_INVALIDARG},
        LockCase{
            "OutputFrames400",
            [](Connection& c, std::vector<float>&) { c.outputDescriptor.u32MaxFrameCount = 400; },
            APOERR_INVALID_OUTPUT_MAXFRAMECOUNT},
        LockCase{"NoInputBuffer",
                 [](Connection& c, std::vector<float>&) { c.inputDescriptor.pBuffer = 0; },
                 E_POINTER},
        LockCase{"NoOutputBuffer",
                 [](Connection& c, std::vector<float>&) { c.outputDescriptor.pBuffer = 0; },
                 E_POINTER},
        LockCase{"SameBuffer",
                 [](Connection& c, std::vector<float>& a) { PlaceBuffers(c, a, 0, 0); },
                 APOERR_BUFFERS_OVERLAP},
        LockCase{"OutputOverlapsInputEnd",
                 [](Connection& c,
                    std::vector<float>& a) { PlaceBuffers(c, a, 0, kFrames * kMics - 1); },
                 APOERR_BUFFERS_OVERLAP},
        LockCase{
            "OutputRightAfterInput",
            [](Connection& c, std::vector<float>& a) { PlaceBuffers(c, a, 0, kFrames * kMics); },
            S_OK},
        LockCase{"InputOverlapsOutputEnd",
                 [](Connection& c,
                    std::vector<float>& a) { PlaceBuffers(c, a, kFrames * kOuts - 1, 0); },
                 APOERR_BUFFERS_OVERLAP},
        LockCase{
            "InputRightAfterOutput",
            [](Connection& c, std::vector<float>& a) { PlaceBuffers(c, a, kFrames * kOuts, 0); },
            S_OK}),
    CaseName());

TEST_F(ReferenceEffect, LocksOnlyWhenInitialisedAndOnlyOnce)
{
    EXPECT_HR(Lock(), APOERR_NOT_INITIALIZED);
    EXPECT_HR(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    ASSERT_HR(Initialize(), S_OK);
    EXPECT_HR(Lock(), S_OK);
    // The refused second lock must leave the first one in force: the unlock that follows succeeds
    // once, and only the one after it is refused.
    EXPECT_HR(Lock(), APOERR_APO_LOCKED);
    EXPECT_HR(config->UnlockForProcess(), S_OK);
    EXPECT_HR(config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    EXPECT_HR(Lock(), S_OK) << "an unlocked effect locks again";
    // The library unlocks at its take-down; an effect released while locked is fine too.
}

// ---- The other operations ------------------------------------------------------------------

TEST_F(ReferenceEffect, AnswersTheQueriesOfAnEngine)
{
    // Neither Initialize nor Lock has been called in this test, so these queries have to work on a
    // fresh effect. The value -1 shows that the 0 was really written.
    HNSTIME latency = -1;
    EXPECT_HR(apo->GetLatency(&latency), S_OK);
    EXPECT_EQ(latency, 0);
    EXPECT_HR(apo->GetLatency(nullptr), E_POINTER);
    UINT32 channels = 0;
    EXPECT_HR(apo->GetInputChannelCount(&channels), S_OK);
    EXPECT_EQ(channels, kMics);
    EXPECT_HR(apo->GetInputChannelCount(nullptr), E_POINTER);
    // One frame in gives one frame out, for any count asked and not just for a full block, as 123
    // shows.
    EXPECT_EQ(rt->CalcInputFrames(800), 800u);
    EXPECT_EQ(rt->CalcOutputFrames(800), 800u);
    EXPECT_EQ(rt->CalcOutputFrames(123), 123u);
    // Any non-null address would do. It is never read through and serves only to see the result
    // cleared.
    APO_REG_PROPERTIES* pProperties = reinterpret_cast<APO_REG_PROPERTIES*>(this);
    EXPECT_HR(apo->GetRegistrationProperties(&pProperties), E_NOTIMPL);
    EXPECT_EQ(pProperties, nullptr);
    EXPECT_HR(apo->Reset(), S_OK);
}

using FormatQuery = HRESULT (STDMETHODCALLTYPE IAudioProcessingObject::*)(IAudioMediaType*,
                                                                          IAudioMediaType*,
                                                                          IAudioMediaType**);

TEST_F(ReferenceEffect, SupportsExactlyTheStreamFormatOnBothSides)
{
    // Pointers to the two interface methods let the same checks run for input and output; the
    // trace names the side that failed.
    const std::pair<const char*, FormatQuery> queries[] = {
        {"input", &IAudioProcessingObject::IsInputFormatSupported},
        {"output", &IAudioProcessingObject::IsOutputFormatSupported}};
    for (const auto& query : queries) {
        SCOPED_TRACE(query.first);
        FakeMediaType stream;
        IAudioMediaType* pSupported = nullptr;
        // The opposite format may be null. The answer must be the very object passed in, with a
        // reference of its own for the caller, hence the count of 2.
        EXPECT_HR((apo->*query.second)(nullptr, &stream, &pSupported), S_OK);
        EXPECT_EQ(pSupported, &stream);
        EXPECT_EQ(stream.Count(), 2u);
        if (pSupported != nullptr)
            pSupported->Release();

        for (const FormatBytes& other : {k48kHz, kValidBits16, kFloatSubFormat, kPlainPcmHeader}) {
            FakeMediaType refused(other);
            // Preset to a real object, so a refusal has to clear it. No nearest supported format
            // is offered in its place.
            pSupported = &stream;
            EXPECT_HR((apo->*query.second)(&stream, &refused, &pSupported),
                      APOERR_FORMAT_NOT_SUPPORTED);
            EXPECT_EQ(pSupported, nullptr);
            EXPECT_EQ(refused.Count(), 1u);
        }
        EXPECT_HR((apo->*query.second)(nullptr, nullptr, &pSupported), E_POINTER);
        EXPECT_HR((apo->*query.second)(nullptr, &stream, nullptr), E_POINTER);
        // Back to 1 after the release above, so neither the refused calls nor those with null
        // arguments kept a reference to the stream format.
        EXPECT_EQ(stream.Count(), 1u);
    }
}

// ---- The signal path -----------------------------------------------------------------------

// Frames of four microphones, as recorded (before the library inverts them).
std::vector<float> Tone(double frequency, double seconds, const bool (&onMic)[kMics])
{
    const size_t frames = static_cast<size_t>(seconds * kRate);
    std::vector<float> mics(frames * kMics, 0.0f);
    for (size_t n = 0; n < frames; ++n) {
        // The amplitude is 0.5, so the RMS of a whole number of periods is 0.5 / sqrt(2), about
        // 0.354.
        const float v = static_cast<float>(0.5 * std::sin(2.0 * kPi * frequency * n / kRate));
        for (UINT32 m = 0; m < kMics; ++m)
            mics[n * kMics + m] = onMic[m] ? v : 0.0f;
    }
    return mics;
}

constexpr bool kAllMics[kMics] = {true, true, true, true};

// Root mean square of one channel of interleaved samples, from a frame on.
double Rms(const std::vector<float>& samples, UINT32 channels, UINT32 channel, size_t firstFrame)
{
    // Needs at least one frame at or after firstFrame; with none the result would be 0 / 0. The
    // squares are summed as double, because a float sum would lose precision over thousands of
    // samples.
    double sum = 0.0;
    size_t count = 0;
    for (size_t n = firstFrame; n * channels < samples.size(); ++n, ++count)
        sum += double{samples[n * channels + channel]} * samples[n * channels + channel];
    return std::sqrt(sum / count);
}

double Db(double ratio)
{
    // The factor 20 is for amplitude ratios: 0.5 gives -6.02 dB and 1 gives 0 dB. The ratio has to
    // be above zero.
    return 20.0 * std::log10(ratio);
}

// A quarter of a second for the filter to settle; every tone fits whole periods after it.
constexpr size_t kSettled = 4000;

class ToneOnAllMicrophones : public ReferenceEffect, public testing::WithParamInterface<double> {};

// Four equal signals average to the same signal, so the beam must neither gain nor lose level. The
// tolerance of 0.1 dB is about 1.2 percent in amplitude.
TEST_P(ToneOnAllMicrophones, ComesOutAtItsOwnLevel)
{
    InitializeAndLock();
    const std::vector<float> mics = Tone(GetParam(), 1.25, kAllMics);
    const std::vector<float> out = Run(mics);
    const double in = Rms(mics, kMics, 0, kSettled);
    EXPECT_NEAR(Db(Rms(out, kOuts, 0, kSettled) / in), 0.0, 0.1) << "the beam";
    EXPECT_NEAR(Db(Rms(out, kOuts, 1, kSettled) / in), 0.0, 0.1) << "microphone 0";
}

INSTANTIATE_TEST_SUITE_P(Frequencies, ToneOnAllMicrophones, testing::Values(300.0, 1000.0, 6000.0),
                         [](const testing::TestParamInfo<double>& info) {
                             // Names of gtest cases may not contain a decimal point, so 300.0
                             // becomes 300Hz by way of an int.
                             return std::to_string(static_cast<int>(info.param)) + "Hz";
                         });

// Uncorrelated noise adds up in power, not in amplitude: the average of four holds a quarter of
// one microphone's power, 6.02 dB less. Two seconds measured keep the estimate within about
// 0.1 dB; the tolerance is 0.5 dB.
TEST_F(ReferenceEffect, IndependentNoiseComesOutSixDecibelsLower)
{
    InitializeAndLock();
    // The fixed seed gives the same noise on each run, since the standard defines the sequence of
    // mt19937. The result cannot change from run to run.
    std::mt19937 generator(20240611);
    const size_t frames = 2 * static_cast<size_t>(kRate) + kSettled;
    std::vector<float> mics(frames * kMics);
    // The generator gives 32-bit integers; divided by 2^32 and shifted they lie from -0.5 up to,
    // but not including, 0.5. Each sample draws a new number, which makes the four microphones
    // independent.
    for (float& sample : mics)
        sample = static_cast<float>(generator() / 4294967296.0 - 0.5);
    const std::vector<float> out = Run(mics);
    const double drop = Db(Rms(out, kOuts, 1, kSettled) / Rms(out, kOuts, 0, kSettled));
    EXPECT_NEAR(drop, 10.0 * std::log10(4.0), 0.5);
    // And microphone 0 alone keeps its level (white noise loses about 0.04 dB below 80 Hz).
    EXPECT_NEAR(Db(Rms(out, kOuts, 1, kSettled) / Rms(mics, kMics, 0, kSettled)), 0.0, 0.1);
}

TEST_F(ReferenceEffect, RemovesDirectCurrent)
{
    InitializeAndLock();
    // An offset on every microphone, under a tone on microphone 0.
    std::vector<float> mics = Tone(1000.0, 1.0, {true, false, false, false});
    // The offsets are 0.25, 0.30, 0.35 and 0.40 for microphones 0 to 3. Being all positive they do
    // not cancel in the beam, so the filter has to remove them.
    for (size_t i = 0; i < mics.size(); ++i)
        mics[i] += 0.25f + 0.05f * static_cast<float>(i % kMics);
    const std::vector<float> out = Run(mics);
    for (UINT32 channel = 0; channel < kOuts; ++channel) {
        SCOPED_TRACE(channel);
        // The tone itself averages to zero here: 1000 Hz takes 16 frames a period, and the 12000
        // frames measured hold 750 whole periods. What is left of the mean is the offset.
        double mean = 0.0;
        size_t count = 0;
        for (size_t n = kSettled; n * kOuts < out.size(); ++n, ++count)
            mean += out[n * kOuts + channel];
        EXPECT_NEAR(mean / count, 0.0, 1e-5);
    }
    // The tone is still there: a quarter of it in the beam, all of it on channel 1.
    EXPECT_NEAR(Rms(out, kOuts, 1, kSettled), 0.5 / std::sqrt(2.0), 0.002);
    // One microphone in four carries the tone, so its amplitude of 0.5 becomes 0.125 and the RMS
    // about 0.088.
    EXPECT_NEAR(Rms(out, kOuts, 0, kSettled), 0.125 / std::sqrt(2.0), 0.001);
}

// The library hands over the samples with their sign inverted; what comes out has the sign the
// microphones recorded.
TEST_F(ReferenceEffect, KeepsThePolarityOfTheRecording)
{
    InitializeAndLock();
    // One block with 0.5 on the first frame of each microphone and silence after it. A high-pass
    // filter with no history lets the first sample of a jump through almost whole, so this has to
    // be the first block the effect gets.
    std::vector<float> click(kFrames * kMics, 0.0f);
    for (UINT32 m = 0; m < kMics; ++m)
        click[m] = 0.5f;
    const std::vector<float> out = Run(click);
    EXPECT_GT(out[0], 0.45f) << "the beam";
    EXPECT_GT(out[1], 0.45f) << "microphone 0";

    // Runs on the same effect after the click, whose remains have faded by the frame where the
    // measurement starts.
    const std::vector<float> mics = Tone(2000.0, 0.5, kAllMics);
    const std::vector<float> tone = Run(mics);
    // Collects a normalised correlation of the beam with microphone 0: 1 means same shape and
    // sign, -1 an inverted output. Unlike a level it cannot miss a lost sign, and the click alone
    // would show only the first sample.
    double product = 0.0;
    double inPower = 0.0;
    double outPower = 0.0;
    for (size_t n = kSettled; n * kOuts < tone.size(); ++n) {
        product += double{tone[n * kOuts]} * mics[n * kMics];
        inPower += double{mics[n * kMics]} * mics[n * kMics];
        outPower += double{tone[n * kOuts]} * tone[n * kOuts];
    }
    EXPECT_GT(product / std::sqrt(inPower * outPower), 0.99);
}

class SingleMicrophone : public ReferenceEffect, public testing::WithParamInterface<UINT32> {};

TEST_P(SingleMicrophone, ReachesTheBeamAtAQuarterAndChannelOneOnlyFromMicrophoneZero)
{
    InitializeAndLock();
    bool onMic[kMics] = {false, false, false, false};
    onMic[GetParam()] = true;
    const std::vector<float> mics = Tone(1000.0, 0.5, onMic);
    const std::vector<float> out = Run(mics);
    // Measured on the microphone that carries the tone; the others are zero and would make the
    // ratios below a division by zero.
    const double in = Rms(mics, kMics, GetParam(), kSettled);
    EXPECT_NEAR(Rms(out, kOuts, 0, kSettled) / in, 0.25, 0.001);
    // Channel 1 ignores the beam, so it follows microphone 0 in full and stays silent when the
    // tone is on another one.
    EXPECT_NEAR(Rms(out, kOuts, 1, kSettled) / in, GetParam() == 0 ? 1.0 : 0.0, 0.004);
}

INSTANTIATE_TEST_SUITE_P(Microphones, SingleMicrophone, testing::Values(0u, 1u, 2u, 3u));

TEST_F(ReferenceEffect, PassesSilenceAsSilence)
{
    InitializeAndLock();
    // The samples are deliberately not silent. The effect has to go by the flag and write the
    // zeros itself, over the threes left in the output.
    std::fill(connection.input.begin(), connection.input.end(), 0.75f);
    std::fill(connection.output.begin(), connection.output.end(), 3.0f);
    Process(BUFFER_SILENT);
    EXPECT_EQ(connection.output, std::vector<float>(kFrames * kOuts, 0.0f));
    EXPECT_EQ(connection.outputProperty.u32BufferFlags, BUFFER_SILENT);
    EXPECT_EQ(connection.outputProperty.u32ValidFrameCount, kFrames);

    // Valid audio after it is processed and marked valid again.
    Process(BUFFER_VALID);
    EXPECT_EQ(connection.outputProperty.u32BufferFlags, BUFFER_VALID);
    // The 0.75 still in the input now counts as sound, and its first sample comes through the
    // filter non-zero.
    EXPECT_NE(connection.output[0], 0.0f);
}

struct SysFxCase {
    const char* name;
    FakePropertyStore::Answer answer;
    // Read only with Answer::UI4; the other answers carry no value.
    ULONG value;
    bool bypassed;
};
ZIRIR_NAMED_CASE(SysFxCase, name)

class SystemEffectsSwitch : public ReferenceEffect,
                            public testing::WithParamInterface<SysFxCase> {};

// With system effects disabled the first two microphones pass as the library handed them over.
TEST_P(SystemEffectsSwitch, DecidesBetweenProcessingAndPassingThrough)
{
    // Set before the effect is initialised, so that the answer is in place whenever the effect
    // asks the store.
    sysFxStore.SetAnswer(GetParam().answer, GetParam().value);
    InitializeAndLock();
    // Written to the buffer directly and not through Run, so there is no sign change to undo.
    // Neighbouring microphones get different values, which would expose a bypass that copies the
    // wrong ones.
    for (UINT32 i = 0; i < kFrames * kMics; ++i)
        connection.input[i] = 0.001f * static_cast<float>(i % 97) - 0.02f * (i % kMics);
    Process();
    EXPECT_EQ(connection.outputProperty.u32BufferFlags, BUFFER_VALID);
    // Exact comparison works because a bypass copies samples bit for bit. Processing changes at
    // least the sign, so a single differing sample is enough to tell the two apart.
    bool same = true;
    for (UINT32 n = 0; n < kFrames; ++n)
        same = same && connection.output[n * kOuts] == connection.input[n * kMics] &&
               connection.output[n * kOuts + 1] == connection.input[n * kMics + 1];
    EXPECT_EQ(same, GetParam().bypassed);
}

// Only a stored number other than zero switches the processing off; a missing value or a failing
// store leaves it on. The value 0x100 has a low byte of zero, so it would be missed by a test of
// that byte alone.
INSTANTIATE_TEST_SUITE_P(
    Values, SystemEffectsSwitch,
    testing::Values(SysFxCase{"DisabledByOne", FakePropertyStore::Answer::UI4, 1, true},
                    SysFxCase{"DisabledByAnyNonZero", FakePropertyStore::Answer::UI4, 0x100, true},
                    SysFxCase{"EnabledByZero", FakePropertyStore::Answer::UI4, 0, false},
                    SysFxCase{"EnabledWhenEmpty", FakePropertyStore::Answer::Empty, 0, false},
                    SysFxCase{"EnabledWhenTheStoreFails", FakePropertyStore::Answer::Fails, 0,
                              false}),
    CaseName());

} // namespace
} // namespace zirir::test
