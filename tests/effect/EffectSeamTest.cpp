// The effect seam: the hosted effect created through COM and queried for its two other
// interfaces, and the fake effect that stands in for it in the tests, driven as the library does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DebugRecorder.h"
#include "FakeEffect.h"
#include "HResult.h"
#include "NamedCases.h"
#include "Platform.h"
#include "ScopedCom.h"
#include "effect/ApoInterfaces.h"
#include "effect/AudioMediaType.h"
#include "effect/SimPropertyStore.h"
#include "effect/StreamFormat.h"

namespace zirir::test {
namespace {

using Names = std::vector<std::string>;

// Creates the effect through CoCreateInstance, checks which interfaces it gives out, and drives
// the fake effect through a whole session to check what it records. The fixture plays the host:
// Create fetches the three interface pointers, Initialize, Lock and Process fill records held as
// members and pass them on, and ReleaseEffect gives the pointers back. Tests then compare those
// records with the fake's log, often after the last Release, so the fake has to outlive its COM
// references. COM must be up on the thread before the class is registered, and the behaviour has
// to be set before the effect is driven.
template <typename T> Bytes BytesOf(const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(bytes, bytes + sizeof(T));
}

// Hands back the pointer and the result separately, so that a test can check both the error code
// and that a failed creation leaves null. A pointer that is not null carries one reference, which
// the caller must release.
IAudioProcessingObject* CreateEffect(HRESULT& hr)
{
    IAudioProcessingObject* apo = nullptr;
    hr = CoCreateInstance(CLSID_TeppApo, nullptr, CLSCTX_ALL, IID_IAudioProcessingObject,
                          reinterpret_cast<void**>(&apo));
    return apo;
}

// One combination of the optional interfaces, with the releases that must follow from it.
struct SeamCase {
    const char* name;
    bool hasRT;
    bool hasConfiguration;
    // The parts whose last reference is given up, in the order apo, rt, config; a part that was
    // refused has no reference to lose and is left out.
    Names finalReleases;
};

ZIRIR_NAMED_CASE(SeamCase, name)

class EffectSeam : public testing::TestWithParam<SeamCase> {};

// As initialisation and the take-down do: create, query twice, release in the fields' order.
TEST_P(EffectSeam, CreatesTheRegisteredClassAndQueriesItsInterfaces)
{
    // Declared before the fake and so destroyed after it: the class is still registered and
    // revoked while COM is up on this thread.
    ScopedCom com;
    FakeEffectBehaviour behaviour;
    behaviour.hasRT = GetParam().hasRT;
    behaviour.hasConfiguration = GetParam().hasConfiguration;
    FakeEffectClass fake(behaviour);
    ASSERT_HR(fake.RegisterResult(), S_OK);

    // Starts as a failure, so that S_OK below can only come from the creation.
    HRESULT hr = E_FAIL;
    IAudioProcessingObject* apo = CreateEffect(hr);
    ASSERT_HR(hr, S_OK);
    ASSERT_NE(apo, nullptr);
    ASSERT_EQ(fake.InstanceCount(), 1u);
    IAudioProcessingObjectRT* rt = nullptr;
    IAudioProcessingObjectConfiguration* config = nullptr;
    // A refused query must also leave the pointer null, because the counts and the releases
    // further down go by the pointer and not by the result.
    EXPECT_EQ(apo->QueryInterface(IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&rt)),
              GetParam().hasRT ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(apo->QueryInterface(IID_IAudioProcessingObjectConfiguration,
                                  reinterpret_cast<void**>(&config)),
              GetParam().hasConfiguration ? S_OK : E_NOINTERFACE);
    EXPECT_EQ(rt != nullptr, GetParam().hasRT);
    EXPECT_EQ(config != nullptr, GetParam().hasConfiguration);

    FakeEffect& effect = fake.Instance();
    // Each part has a count of its own. Both queries went through apo, yet its count is still 1,
    // and the new references show up under RT and Config.
    EXPECT_EQ(effect.Count(Part::Apo), 1);
    EXPECT_EQ(effect.Count(Part::RT), rt != nullptr ? 1 : 0);
    EXPECT_EQ(effect.Count(Part::Config), config != nullptr ? 1 : 0);
    EXPECT_FALSE(effect.Ended());

    // The casts bring the three interface types into one list, and a null pointer stays null
    // through static_cast. With apo released first, the effect has to live on through rt and
    // config until theirs are gone too.
    for (IUnknown* unknown : {static_cast<IUnknown*>(apo), static_cast<IUnknown*>(rt),
                              static_cast<IUnknown*>(config)}) {
        if (unknown != nullptr)
            unknown->Release();
    }
    EXPECT_EQ(effect.FinalReleases(), GetParam().finalReleases);
    EXPECT_TRUE(effect.Ended());
    EXPECT_EQ(effect.Operations(), Names{}) << "creating and querying call nothing else";
}

// All four combinations of the two flags. The expected list follows from them: without RT, for
// example, the releases are Apo and then Config.
INSTANTIATE_TEST_SUITE_P(Effects, EffectSeam,
                         testing::Values(SeamCase{"Complete", true, true, {"Apo", "RT", "Config"}},
                                         SeamCase{"WithoutRT", false, true, {"Apo", "Config"}},
                                         SeamCase{
                                             "WithoutConfiguration", true, false, {"Apo", "RT"}},
                                         SeamCase{"WithNeither", false, false, {"Apo"}}),
                         CaseName());

// Tries the creation before, during and after the life of one FakeEffectClass, so both failures
// are set against a success in the same COM session.
TEST(EffectSeamFailures, NoRegisteredClassCreatesNothing)
{
    ScopedCom com;
    HRESULT hr = S_OK;
    EXPECT_EQ(CreateEffect(hr), nullptr);
    EXPECT_HR(hr, REGDB_E_CLASSNOTREG);
    {
        // The enclosing block bounds the registration: the class is revoked when the fake is
        // destroyed at its end, which the creation after the block relies on.
        FakeEffectClass fake;
        IAudioProcessingObject* apo = CreateEffect(hr);
        EXPECT_NE(apo, nullptr) << "registered";
        if (apo != nullptr)
            apo->Release();
    }
    EXPECT_EQ(CreateEffect(hr), nullptr) << "revoked with the class";
    EXPECT_HR(hr, REGDB_E_CLASSNOTREG);
}

// There is no ScopedCom here because a multithreaded apartment held by another thread would serve
// the new thread as well, and the creation would then fail for a different reason or not at all.
TEST(EffectSeamFailures, AThreadWithoutComCreatesNothing)
{
    HRESULT hr = S_OK;
    IAudioProcessingObject* apo = nullptr;
    // Joining at once makes the writes to apo and hr visible here before they are checked.
    std::thread([&] { apo = CreateEffect(hr); }).join();
    EXPECT_EQ(apo, nullptr);
    EXPECT_HR(hr, CO_E_NOTINITIALIZED);
}

// The library's side in miniature: the records it builds, handed to the fake effect in the
// library's order.
class FakeEffectHost : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test tries to create an
    // unregistered class.
    void SetUp() override { ASSERT_HR(m_fake.RegisterResult(), S_OK); }
    void TearDown() override
    {
        // Comes before the store's release and is harmless after a test that released the effect
        // itself, since ReleaseEffect leaves the fields null.
        ReleaseEffect();
        if (m_store != nullptr)
            m_store->Release();
        // The formats come from Lock. In a test that never locked, pFormat still has the null it
        // was initialised with.
        for (APO_CONNECTION_DESCRIPTOR* descriptor : {&m_inputDescriptor, &m_outputDescriptor}) {
            if (descriptor->pFormat != nullptr)
                descriptor->pFormat->Release();
        }
    }

    // Sets the behaviour first, then creates the effect and queries its two other interfaces as
    // the library does. Call it once in a test: a second call would overwrite the three pointers
    // without releasing them. The returned reference is used by the tests even after
    // ReleaseEffect.
    FakeEffect& Create(const FakeEffectBehaviour& behaviour = {})
    {
        m_fake.Behaviour() = behaviour;
        HRESULT hr = E_FAIL;
        m_apo = CreateEffect(hr);
        EXPECT_HR(hr, S_OK);
        m_apo->QueryInterface(IID_IAudioProcessingObjectRT, reinterpret_cast<void**>(&m_rt));
        m_apo->QueryInterface(IID_IAudioProcessingObjectConfiguration,
                              reinterpret_cast<void**>(&m_config));
        return m_fake.Last();
    }

    HRESULT Initialize()
    {
        // Clears the padding as well as the fields, because the record is later compared byte for
        // byte. The endpoint store and the device collection stay null, which the tests count on.
        std::memset(&m_record, 0, sizeof m_record);
        m_record.APOInit.cbSize = sizeof m_record;
        m_record.APOInit.clsid = CLSID_TeppApo;
        m_record.pAPOSystemEffectsProperties = m_store;
        return m_apo->Initialize(sizeof m_record, reinterpret_cast<BYTE*>(&m_record));
    }

    // Builds both descriptors anew and locks one input and one output through m_config, which must
    // not be null. It is meant for one call in a test: clearing a descriptor also drops its
    // pFormat, and TearDown releases just the formats it finds there.
    HRESULT Lock()
    {
        for (APO_CONNECTION_DESCRIPTOR* descriptor : {&m_inputDescriptor, &m_outputDescriptor}) {
            std::memset(descriptor, 0, sizeof *descriptor);
            descriptor->u32Signature = APO_CONNECTION_DESCRIPTOR_SIGNATURE;
            descriptor->u32MaxFrameCount = 800;
            // The base header is the first member of the 40-byte extensible format, so its address
            // together with the size 40 covers the extension too.
            EXPECT_HR(CreateAudioMediaType(&g_StreamFormat.Format.Format, 40, &descriptor->pFormat),
                      S_OK);
        }
        // Buffers travel as plain integers, so the two vectors must not be resized between this
        // call and the end of processing.
        m_inputDescriptor.pBuffer = reinterpret_cast<UINT_PTR>(m_input.data());
        m_outputDescriptor.pBuffer = reinterpret_cast<UINT_PTR>(m_output.data());
        APO_CONNECTION_DESCRIPTOR* inputs[] = {&m_inputDescriptor};
        APO_CONNECTION_DESCRIPTOR* outputs[] = {&m_outputDescriptor};
        return m_config->LockForProcess(1, inputs, 1, outputs);
    }

    // Passes 800 frames each way. The output's flags are not set here and keep the zero of their
    // initialiser, which is BUFFER_INVALID, so a different value afterwards was written by the
    // effect.
    void Process()
    {
        m_inputProperty.pBuffer = reinterpret_cast<UINT_PTR>(m_input.data());
        m_inputProperty.u32ValidFrameCount = 800;
        m_inputProperty.u32BufferFlags = BUFFER_VALID;
        m_outputProperty.pBuffer = reinterpret_cast<UINT_PTR>(m_output.data());
        m_outputProperty.u32ValidFrameCount = 800;
        APO_CONNECTION_PROPERTY* inputs[] = {&m_inputProperty};
        APO_CONNECTION_PROPERTY* outputs[] = {&m_outputProperty};
        m_rt->APOProcess(1, inputs, 1, outputs);
    }

    // Treats the three fields as IUnknown pointers and goes through them in declaration order, the
    // order the FinalReleases checks expect.
    void ReleaseEffect()
    {
        for (IUnknown** field :
             {reinterpret_cast<IUnknown**>(&m_apo), reinterpret_cast<IUnknown**>(&m_rt),
              reinterpret_cast<IUnknown**>(&m_config)}) {
            // The field is cleared before the call, so a second pass, such as the one in TearDown,
            // finds null and releases nothing.
            IUnknown* unknown = *field;
            *field = nullptr;
            if (unknown != nullptr)
                unknown->Release();
        }
    }

    // Members are destroyed in reverse order, so COM outlasts m_fake and is already up when m_fake
    // is constructed.
    ScopedCom m_com;
    FakeEffectClass m_fake;
    IAudioProcessingObject* m_apo = nullptr;
    IAudioProcessingObjectRT* m_rt = nullptr;
    IAudioProcessingObjectConfiguration* m_config = nullptr;
    // Born with one reference, which belongs to the fixture. A test that gives it back itself must
    // set the field to null, or TearDown would release it again.
    IPropertyStore* m_store = new CSimPropertyStore();
    // The records are members and not locals of the calls, because tests compare their addresses
    // and bytes with the log after the calls have returned.
    APOInitSystemEffects2 m_record{};
    APO_CONNECTION_DESCRIPTOR m_inputDescriptor{};
    APO_CONNECTION_DESCRIPTOR m_outputDescriptor{};
    APO_CONNECTION_PROPERTY m_inputProperty{};
    APO_CONNECTION_PROPERTY m_outputProperty{};
    std::vector<float> m_input = std::vector<float>(6400, 0.25f);
    // 800 frames of two channels fill 1600 of the 3200 samples; the rest keep -9, which shows
    // where the effect stopped writing.
    std::vector<float> m_output = std::vector<float>(3200, -9.0f);
};

TEST_F(FakeEffectHost, RecordsEachCallWithCopiesOfWhatItWasGiven)
{
    FakeEffectBehaviour behaviour;
    // Gives the two output channels different sources: channel 0 gets the frame number, channel 1
    // the input sample at four times the frame. A swapped channel or a wrong frame therefore
    // changes the result.
    behaviour.output = [](UINT32 frame, UINT32 channel, const float* input) {
        return channel == 0 ? static_cast<float>(frame) : input[frame * 4];
    };
    behaviour.outputFlags = BUFFER_VALID;
    FakeEffect& effect = Create(behaviour);
    for (size_t i = 0; i < m_input.size(); ++i)
        m_input[i] = static_cast<float>(i) / 8.0f;

    EXPECT_HR(Initialize(), S_OK);
    EXPECT_HR(Lock(), S_OK);
    Process();
    const Bytes inputBefore = BytesOf(m_inputProperty);
    // The output record is copied after the effect has changed its flags, so they are set back to
    // BUFFER_INVALID to rebuild what the effect was given.
    APO_CONNECTION_PROPERTY outputBefore = m_outputProperty;
    outputBefore.u32BufferFlags = BUFFER_INVALID;
    EXPECT_EQ(m_outputProperty.u32BufferFlags, BUFFER_VALID) << "written by the effect";
    EXPECT_HR(m_config->UnlockForProcess(), S_OK);
    ReleaseEffect();

    EXPECT_EQ(effect.Operations(), (Names{"Apo.Initialize", "Config.LockForProcess",
                                          "RT.APOProcess", "Config.UnlockForProcess"}));
    EXPECT_EQ(effect.FinalReleases(), (Names{"Apo", "RT", "Config"}));
    // The log also holds queries and releases. Without them the four operations have fixed places:
    // Initialize 0, LockForProcess 1, APOProcess 2 and UnlockForProcess 3.
    std::vector<EffectCall> calls;
    for (const EffectCall& call : effect.Calls()) {
        if (call.name.find("Release") == std::string::npos &&
            call.name.find("QueryInterface") == std::string::npos)
            calls.push_back(call);
    }
    ASSERT_EQ(calls.size(), 4u);

    EXPECT_EQ(calls[0].size, 88u);
    EXPECT_EQ(calls[0].record, BytesOf(m_record));
    EXPECT_EQ(effect.SysFxStore(), m_store);
    // Follows from the cleared record: no endpoint store was passed, and -1 is the fake's answer
    // when there was no collection to count.
    EXPECT_EQ(effect.EndpointStore(), nullptr);
    EXPECT_EQ(effect.CollectionCount(), -1);

    const EffectCall& lock = calls[1];
    EXPECT_EQ(lock.numInputs, 1u);
    EXPECT_EQ(lock.numOutputs, 1u);
    // The addresses show which descriptors were passed, and the byte copies further down show what
    // they held during the call.
    EXPECT_EQ(lock.inputAddresses, std::vector<const void*>{&m_inputDescriptor});
    EXPECT_EQ(lock.outputAddresses, std::vector<const void*>{&m_outputDescriptor});
    EXPECT_EQ(lock.inputs, std::vector<Bytes>{BytesOf(m_inputDescriptor)});
    EXPECT_EQ(lock.outputs, std::vector<Bytes>{BytesOf(m_outputDescriptor)});
    EXPECT_EQ(lock.inputFormats, std::vector<Bytes>{BytesOf(g_StreamFormat.Format)});
    EXPECT_EQ(lock.outputFormats, std::vector<Bytes>{BytesOf(g_StreamFormat.Format)});

    const EffectCall& process = calls[2];
    EXPECT_EQ(process.inputAddresses, std::vector<const void*>{&m_inputProperty});
    EXPECT_EQ(process.outputAddresses, std::vector<const void*>{&m_outputProperty});
    EXPECT_EQ(process.inputs, std::vector<Bytes>{inputBefore});
    EXPECT_EQ(process.outputs, std::vector<Bytes>{BytesOf(outputBefore)}) << "before the output";
    EXPECT_EQ(As<APO_CONNECTION_PROPERTY>(process.outputs[0]).pBuffer,
              reinterpret_cast<UINT_PTR>(m_output.data()));

    // The first, the second and the last frame. Frame 799 writes m_output[1598] = 799 and
    // m_output[1599] = m_input[3196], which is 3196 / 8 = 399.5.
    for (UINT32 frame : {0u, 1u, 799u}) {
        EXPECT_EQ(m_output[frame * 2], static_cast<float>(frame));
        EXPECT_EQ(m_output[frame * 2 + 1], m_input[frame * 4]);
    }
    EXPECT_EQ(m_output[1600], -9.0f) << "800 frames of two channels, nothing more";
}

// With no output function set, the fake copies sample for sample, so 800 frames of two channels
// equal the first 1600 floats of the input.
TEST_F(FakeEffectHost, CopiesTheInputByDefault)
{
    Create();
    for (size_t i = 0; i < m_input.size(); ++i)
        m_input[i] = static_cast<float>(i);
    EXPECT_HR(Initialize(), S_OK);
    EXPECT_HR(Lock(), S_OK);
    Process();
    EXPECT_EQ(std::vector<float>(m_output.begin(), m_output.begin() + 1600),
              std::vector<float>(m_input.begin(), m_input.begin() + 1600));
    EXPECT_EQ(m_outputProperty.u32BufferFlags, BUFFER_INVALID) << "left alone unless asked";
}

// A failing answer changes nothing else: the fake still accepts and logs the calls that follow a
// refused Initialize or lock.
TEST_F(FakeEffectHost, AnswersAsItIsTold)
{
    FakeEffectBehaviour behaviour;
    behaviour.initializeResult = APOERR_INVALID_APO_CLSID;
    behaviour.lockResult = APOERR_ALREADY_INITIALIZED;
    behaviour.unlockResult = APOERR_ALREADY_UNLOCKED;
    FakeEffect& effect = Create(behaviour);
    EXPECT_HR(Initialize(), APOERR_INVALID_APO_CLSID);
    EXPECT_HR(Lock(), APOERR_ALREADY_INITIALIZED);
    EXPECT_HR(m_config->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    // A method the fake does not implement answers E_NOTIMPL but is logged all the same, so an
    // unexpected call would show up in Operations.
    UINT32 channels = 0;
    EXPECT_HR(m_apo->GetInputChannelCount(&channels), E_NOTIMPL);
    EXPECT_EQ(effect.Operations(), (Names{"Apo.Initialize", "Config.LockForProcess",
                                          "Config.UnlockForProcess", "Apo.GetInputChannelCount"}));
}

// A PROPVARIANT of 24 bytes holding an unsigned zero. The type is a little-endian 16-bit number at
// the start, and VT_UI4 is 19, so it fits in the first byte.
const Bytes kUi4Zero = [] {
    Bytes bytes(24, 0);
    bytes[0] = VT_UI4;
    return bytes;
}();

TEST_F(FakeEffectHost, CallsTheStoresDuringInitialize)
{
    FakeEffectBehaviour behaviour;
    behaviour.callStoresInInitialize = true;
    FakeEffect& effect = Create(behaviour);
    // Starts after Create, so it holds just the texts written during Initialize.
    ScopedRecording recording;
    EXPECT_HR(Initialize(), S_OK);

    const std::vector<StoreCall> calls = effect.StoreCalls();
    ASSERT_EQ(calls.size(), 3u) << "the endpoint store is null here";
    EXPECT_EQ(calls[0].store, "SysFx");
    EXPECT_EQ(calls[0].name, "GetValue");
    EXPECT_HR(calls[0].result, S_OK);
    EXPECT_EQ(calls[0].value, kUi4Zero);
    EXPECT_EQ(calls[1].name, "QueryInterface");
    EXPECT_HR(calls[1].result, S_OK);
    EXPECT_EQ(calls[2].name, "Release");
    EXPECT_EQ(calls[2].result, 1) << "the host's reference remains";
    EXPECT_FALSE(calls[0].onStoreThread);
    // Three calls give three texts, but not one each: GetValue writes two, QueryInterface one and
    // Release none.
    EXPECT_EQ(recording.Texts(),
              (std::vector<std::string>{
                  "ZirirSstPreProcInitialize, CSimPropertyStore::GetValue \n",
                  "ZirirSstPreProcInitialize, pv->vt = VT_UI4 \n",
                  "ZirirSstPreProcInitialize, CSimPropertyStore::QueryInterface \n"}));
}

// Follows the store's count to its end: 1 from the fixture, 2 after the effect's AddRef, 1 after
// the host's release, and 0 when the effect lets go. StoreCalls lists the effect's own calls, so
// the host's release is not among them.
TEST_F(FakeEffectHost, KeepsTheStoresUntilItsLastRelease)
{
    FakeEffectBehaviour behaviour;
    behaviour.keepStores = true;
    FakeEffect& effect = Create(behaviour);
    EXPECT_HR(Initialize(), S_OK);
    IPropertyStore* store = m_store;
    m_store = nullptr;
    EXPECT_EQ(store->Release(), 1u) << "the effect's reference";

    ReleaseEffect();
    const std::vector<StoreCall> calls = effect.StoreCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "AddRef");
    EXPECT_EQ(calls[0].result, 2);
    EXPECT_EQ(calls[1].name, "Release");
    EXPECT_EQ(calls[1].result, 0) << "given back at the end, which frees the store";
}

// The thread's reference is taken during Initialize and has to keep the store alive after both the
// effect and the host have let go, since its remaining calls come later.
TEST_F(FakeEffectHost, CallsTheStoresFromItsOwnThreadWhenLetRun)
{
    FakeEffectBehaviour behaviour;
    behaviour.storeThread = true;
    FakeEffect& effect = Create(behaviour);
    EXPECT_HR(Initialize(), S_OK);
    ReleaseEffect();
    IPropertyStore* store = m_store;
    m_store = nullptr;
    EXPECT_EQ(store->Release(), 1u) << "the thread's reference";
    EXPECT_EQ(effect.StoreCalls().size(), 1u) << "only the reference, before the gate opens";

    // Must be in place before JoinThreads, because the thread writes its texts during that call.
    ScopedRecording recording;
    // Lets the waiting thread run and waits for its end, so the log read next is complete.
    m_fake.JoinThreads();
    const std::vector<StoreCall> calls = effect.StoreCalls();
    // The first reference, then GetValue at 1, with the thread's last Release at 4. That one
    // returns 0 and frees the store.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1].name, "GetValue");
    EXPECT_TRUE(calls[1].onStoreThread);
    EXPECT_EQ(calls[1].value, kUi4Zero);
    EXPECT_EQ(calls[4].name, "Release");
    EXPECT_EQ(calls[4].result, 0);
    EXPECT_EQ(recording.Texts().size(), 3u);
}

} // namespace
} // namespace zirir::test
