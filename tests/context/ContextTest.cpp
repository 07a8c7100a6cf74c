// The context in one process: initialisation, blocks, conversions, dump files and release.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <tuple>

#include "ContextFixture.h"
#include "Files.h"
#include "ScopedCom.h"
#include "StreamFormatBytes.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;

const std::string kEntry = "ZirirSstPreProcInitialize \n";
const std::string kNullInstance =
    "ZirirSstPreProcInitialize, NULL instance, so we create by ourselves \n";
// Unlike the other texts here, this one has no line break at its end. The tests compare whole
// strings, so adding one would fail every comparison that uses it.
const std::string kAlreadyExisting =
    "ZirirSstPreProcInitialize, m_TeppApo is already existing, release it";
const std::string kCreated = "ZirirSstPreProcInitialize, CoCreateInstance is ok \n";
const std::string kStoreBuilt =
    "ZirirSstPreProcInitialize, CSimPropertyStore::CSimPropertyStore \n";
const std::string kLfxFailed = "ZirirSstPreProcInitialize, LFX Initialized failed \n";
const std::string kProcess = "ZirirSstPreProcProcess \n";

// What an effect has seen after one initialisation and exactly one processed block. There is no
// unlock in it, so comparing against it also proves that nothing unlocked the effect.
const std::vector<std::string> kLockedBlock = {"Apo.Initialize", "Config.LockForProcess",
                                               "RT.APOProcess"};

// Callers release the context before they read a dump, because the library keeps its dumps open
// without sharing and an ordinary open would be refused until then.
std::string FileBytes(const fs::path& path)
{
    return ReadFileBytes(path);
}

// Works on a dump that the library still holds open, since asking for the size does not need read
// access to the contents. The tests use it to follow the growth from block to block.
uintmax_t SizeOf(const fs::path& path)
{
    return fs::file_size(path);
}

// 0 when another opener can have the file to itself.
DWORD ExclusiveOpenError(const fs::path& path)
{
    // A share mode of 0 makes the open fail with ERROR_SHARING_VIOLATION as long as anyone else
    // has the file open, and OPEN_EXISTING keeps the probe from creating a missing file. The
    // answer therefore tells whether the library has closed its handle.
    HANDLE file =
        CreateFileW(path.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    // Closed at once, since this handle shares nothing either and would block whoever opens the
    // file next.
    CloseHandle(file);
    return 0;
}

// Runs the cases against one loaded library and compares the complete list of debug texts, so an
// additional, missing or reordered text fails as well.
TEST_F(ContextTest, InitialisationWritesItsTextsInOrder)
{
    struct Case {
        const char* name;
        // Whether the caller's slot holds null on entry. The library then writes one more text,
        // but still returns 0 and leaves the slot null.
        bool nullSlot;
        // Lets the fake effect call the property store from inside its own Initialize, which puts
        // the GetValue and QueryInterface texts after the one for the store's construction.
        bool storeCalls;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"slot holds a value", false, false, {kEntry, kCreated, kStoreBuilt}},
        {"slot holds null", true, false, {kEntry, kNullInstance, kCreated, kStoreBuilt}},
        {"effect calls the store while it initialises",
         false,
         true,
         {kEntry, kCreated, kStoreBuilt,
          "ZirirSstPreProcInitialize, CSimPropertyStore::GetValue \n",
          "ZirirSstPreProcInitialize, pv->vt = VT_UI4 \n",
          "ZirirSstPreProcInitialize, CSimPropertyStore::QueryInterface \n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes down the context of the previous case, which would otherwise add the
        // kAlreadyExisting text. In the first case there is nothing to release, and the call is
        // harmless.
        preProc.exports.Release(nullptr);
        effect.Behaviour().callStoresInInitialize = c.storeCalls;
        void* slot = c.nullSlot ? nullptr : reinterpret_cast<void*>(0x51);
        // Cleared after the release above, whose own text would otherwise stand first in the list.
        recording.Clear();
        EXPECT_EQ(InitializeWithSlot(&slot), 0);
        // The slot is only looked at: the marker 0x51 is still there afterwards, and a null slot
        // is not filled in.
        EXPECT_EQ(slot, c.nullSlot ? nullptr : reinterpret_cast<void*>(0x51));
        EXPECT_EQ(recording.Texts(), c.texts);
    }
}

// A second Initialize without a Release has to drop all references on the first effect and close
// its dumps, yet never call UnlockForProcess. An explicit Release does unlock, as
// ReleaseUnlocksOnceAndGivesEveryReferenceBack shows.
TEST_F(ContextTest, RepeatedInitialisationTakesTheOldContextDownWithoutUnlocking)
{
    ASSERT_EQ(Initialize(), 0);
    Block block;
    ASSERT_EQ(Process(block), 0);
    // Taken before the second initialisation, because MicIn() and DspOut() name the newer pair
    // afterwards.
    const fs::path firstMicIn = MicIn();
    const fs::path firstDspOut = DspOut();

    recording.Clear();
    ASSERT_EQ(Initialize(), 0);
    EXPECT_EQ(recording.Texts(),
              (std::vector<std::string>{kEntry, kAlreadyExisting, kCreated, kStoreBuilt}));
    ASSERT_EQ(effect.InstanceCount(), 2u);
    const FakeEffect& old = effect.Instance(0);
    EXPECT_EQ(old.Operations(), kLockedBlock) << "the old effect is not unlocked";
    // The order of the final releases is part of what is checked: Apo, RT, then Config. Unloading
    // the library without a release gives them back in the reverse order, see ContextEnd in
    // ContextProcessTest.cpp.
    EXPECT_EQ(old.FinalReleases(), (std::vector<std::string>{"Apo", "RT", "Config"}));
    EXPECT_TRUE(old.Ended());

    // The first pair is closed, or, created in the same second, replaced by the new empty pair.
    for (const auto& [first, now, size] :
         {std::tuple{firstMicIn, MicIn(), 12800u}, std::tuple{firstDspOut, DspOut(), 1600u}}) {
        SCOPED_TRACE(first.string());
        EXPECT_EQ(SizeOf(now), 0u);
        if (first != now) {
            // An error of 0 shows that the old handle is closed. The size then shows that the one
            // block survived: 3200 floats of 4 bytes make 12800, and 800 samples of 2 bytes make
            // 1600.
            EXPECT_EQ(ExclusiveOpenError(first), 0u);
            EXPECT_EQ(SizeOf(first), size);
        }
    }

    // The new effect is locked at its first block, without a second wait.
    sleeps.Clear();
    ASSERT_EQ(Process(block), 0);
    EXPECT_EQ(effect.Last().Operations(), kLockedBlock);
    // The wait was used up by the first context's block, and a repeated initialisation does not
    // bring it back. Only a release does, see WaitsOnceAfterLoadAndAfterEveryReleaseOnly.
    EXPECT_TRUE(sleeps.Calls().empty());
}

// When the effect refuses to initialise, the dump files exist already but stay empty, and each
// block is refused until a later Initialize succeeds. No release is needed in between.
TEST_F(ContextTest, FailedEffectInitializeLeavesEmptyDumpsAndRefusesBlocks)
{
    effect.Behaviour().initializeResult = E_FAIL;
    recording.Clear();
    EXPECT_EQ(Initialize(), 1);
    EXPECT_EQ(recording.Texts(),
              (std::vector<std::string>{kEntry, kCreated, kStoreBuilt, kLfxFailed}));
    EXPECT_EQ(SizeOf(MicIn()), 0u);
    EXPECT_EQ(SizeOf(DspOut()), 0u);

    Block block;
    // The fill value is a marker: finding it in all samples after the refused call proves that the
    // caller's buffer was not written to.
    std::vector<int16_t> out(kBlockFrames, 0x1357);
    const PreProcIoRecord record = block.Record();
    EXPECT_EQ(preProc.exports.Process(nullptr, &record, out.data()), 1);
    EXPECT_EQ(out, std::vector<int16_t>(kBlockFrames, 0x1357));
    EXPECT_EQ(SizeOf(MicIn()), 0u);

    // The same library and the same block work again once the effect initialises, so a failure
    // leaves no lasting state behind.
    effect.Behaviour().initializeResult = S_OK;
    ASSERT_EQ(Initialize(), 0);
    EXPECT_EQ(Process(block), 0);
}

// Initialize still reports 0 when the effect lacks an interface, so the caller learns of it only
// from Process, which returns 1 without locking the effect or writing to the dumps.
TEST_F(ContextTest, AMissingInterfaceLeavesTheContextNotReady)
{
    struct Case {
        const char* name;
        bool hasRT;
        bool hasConfiguration;
    };
    for (const Case& c :
         {Case{"no RT interface", false, true}, Case{"no configuration interface", true, false}}) {
        SCOPED_TRACE(c.name);
        effect.Behaviour().hasRT = c.hasRT;
        effect.Behaviour().hasConfiguration = c.hasConfiguration;
        EXPECT_EQ(Initialize(), 0);
        Block block;
        EXPECT_EQ(Process(block), 1);
        EXPECT_EQ(SizeOf(MicIn()), 0u);
        EXPECT_EQ(effect.Last().Operations(), std::vector<std::string>{"Apo.Initialize"});
        // Ends this case's context so that the next one starts fresh. The fake's record of the
        // instance outlives it, which is why Last() can still be asked below.
        preProc.exports.Release(nullptr);
        // Unlocking needs the configuration interface.
        const std::vector<std::string> expected =
            c.hasConfiguration
                ? std::vector<std::string>{"Apo.Initialize", "Config.UnlockForProcess"}
                : std::vector<std::string>{"Apo.Initialize"};
        // With the configuration interface present, the release unlocks although no block ever
        // locked the effect.
        EXPECT_EQ(effect.Last().Operations(), expected);
        EXPECT_TRUE(effect.Last().Ended());
    }
}

// Checks the record handed to the effect's Initialize twice: first the meaning of its fields, then
// its raw bytes, so that a field or gap left with stray memory is noticed too.
TEST_F(ContextTest, InitialisationRecordHoldsTheStoresTheClassAndZeros)
{
    ASSERT_EQ(Initialize(), 0);
    // Nothing has been processed yet, so the last recorded call has to be Apo.Initialize. The name
    // check after it guards that assumption.
    const EffectCall call = effect.Last().Calls().at(effect.Last().Calls().size() - 1);
    ASSERT_EQ(call.name, "Apo.Initialize");
    EXPECT_EQ(call.size, 88u);
    // Stops the test on a short record, because the typed copy and the offsets used below reach
    // into all 88 bytes.
    ASSERT_EQ(call.record.size(), 88u);
    const auto record = As<APOInitSystemEffects2>(call.record);
    EXPECT_EQ(record.APOInit.cbSize, 88u);
    EXPECT_TRUE(IsEqualGUID(record.APOInit.clsid, CLSID_TeppApo));
    EXPECT_NE(record.pAPOSystemEffectsProperties, nullptr);
    EXPECT_EQ(record.pAPOSystemEffectsProperties, effect.Last().SysFxStore());
    EXPECT_EQ(record.pAPOEndpointProperties, effect.Last().EndpointStore());
    EXPECT_EQ(record.pReserved, nullptr);
    // Everything but the fields the library fills is zero, gaps included.
    Bytes zeroed = call.record;
    using Record = APOInitSystemEffects2;
    // Blanks one field in the copy. Whatever is still non-zero after the four calls is a byte the
    // library should not have set, for example in the gap from byte 20 to 23, between the 20 bytes
    // of APOInit and the pointer that follows.
    const auto clear = [&](size_t offset, size_t size) {
        std::memset(zeroed.data() + offset, 0, size);
    };
    clear(offsetof(Record, APOInit), sizeof(Record::APOInit));
    clear(offsetof(Record, pAPOEndpointProperties), sizeof(Record::pAPOEndpointProperties));
    clear(offsetof(Record, pAPOSystemEffectsProperties),
          sizeof(Record::pAPOSystemEffectsProperties));
    // The collection pointer is blanked but not checked here, since it depends on whether the
    // machine has a capture device. WholeInitialisation covers both situations in child processes.
    clear(offsetof(Record, pDeviceCollection), sizeof(Record::pDeviceCollection));
    EXPECT_EQ(zeroed, Bytes(88, 0));
}

// The order is lock, wait, process. Besides that order, the test compares the descriptors given at
// the lock with the buffers used when processing.
TEST_F(ContextTest, FirstBlockLocksWithCompleteDescriptorsThenWaitsThenProcesses)
{
    ASSERT_EQ(Initialize(), 0);
    std::vector<std::string> operationsAtTheWait;
    // The hook runs during the wait and copies the operations recorded so far. This is what places
    // the wait between the lock and the first APOProcess, as the final list alone could not show
    // it.
    sleeps.OnSleep([&] { operationsAtTheWait = effect.Last().Operations(); });
    Block block;
    ASSERT_EQ(Process(block), 0);

    EXPECT_EQ(sleeps.Calls(), std::vector<uint32_t>{100});
    EXPECT_EQ(operationsAtTheWait,
              (std::vector<std::string>{"Apo.Initialize", "Config.LockForProcess"}));
    EXPECT_EQ(effect.Last().Operations(), kLockedBlock);

    const std::vector<EffectCall> calls = effect.Last().Calls();
    // Both pointers refer to elements of the local vector calls, so they stay valid as long as
    // that vector is not changed.
    const EffectCall* lock = nullptr;
    const EffectCall* process = nullptr;
    for (const EffectCall& call : calls) {
        if (call.name == "Config.LockForProcess")
            lock = &call;
        if (call.name == "RT.APOProcess")
            process = &call;
    }
    ASSERT_TRUE(lock != nullptr && process != nullptr);
    ASSERT_EQ(lock->numInputs, 1u);
    ASSERT_EQ(lock->numOutputs, 1u);
    // The buffer addresses the effect receives when processing. They must equal the ones announced
    // in the descriptors at the lock, and input and output must not share one buffer.
    const UINT_PTR buffers[2] = {As<APO_CONNECTION_PROPERTY>(process->inputs[0]).pBuffer,
                                 As<APO_CONNECTION_PROPERTY>(process->outputs[0]).pBuffer};
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "input descriptor" : "output descriptor");
        const Bytes& bytes = side == 0 ? lock->inputs[0] : lock->outputs[0];
        const Bytes& formatBytes = side == 0 ? lock->inputFormats[0] : lock->outputFormats[0];
        ASSERT_EQ(bytes.size(), 40u);
        const auto descriptor = As<APO_CONNECTION_DESCRIPTOR>(bytes);
        EXPECT_EQ(descriptor.Type, APO_CONNECTION_BUFFER_TYPE_ALLOCATED);
        EXPECT_NE(descriptor.pBuffer, 0u);
        EXPECT_EQ(descriptor.pBuffer, buffers[side]);
        EXPECT_EQ(descriptor.u32MaxFrameCount, 800u);
        EXPECT_NE(descriptor.pFormat, nullptr);
        // The signature's bytes, and the alignment gaps after Type, u32MaxFrameCount and the
        // signature, which must be zero.
        using Descriptor = APO_CONNECTION_DESCRIPTOR;
        // Cuts out the raw bytes from one offset up to, but not including, another. Type fills
        // bytes 0 to 3 and pBuffer starts at 8, for example, so the gap after Type is bytes 4 to
        // 7.
        const auto span = [&](size_t from, size_t to) {
            return Bytes(bytes.begin() + from, bytes.begin() + to);
        };
        const size_t signature = offsetof(Descriptor, u32Signature);
        const size_t signatureEnd = signature + sizeof(Descriptor::u32Signature);
        EXPECT_EQ(span(signature, signatureEnd), (Bytes{0x53, 0x44, 0x43, 0x41}));
        EXPECT_EQ(span(offsetof(Descriptor, Type) + sizeof(Descriptor::Type),
                       offsetof(Descriptor, pBuffer)),
                  Bytes(4, 0));
        EXPECT_EQ(
            span(offsetof(Descriptor, u32MaxFrameCount) + sizeof(Descriptor::u32MaxFrameCount),
                 offsetof(Descriptor, pFormat)),
            Bytes(4, 0));
        EXPECT_EQ(span(signatureEnd, sizeof(Descriptor)), Bytes(4, 0));
        EXPECT_EQ(formatBytes, Bytes(kStreamFormatBytes.begin(), kStreamFormatBytes.end()));
    }
    EXPECT_NE(buffers[0], buffers[1]);
}

// Three blocks go through one context, and the property records of each call are checked as the
// effect received them.
TEST_F(ContextTest, PropertyRecordsAreRefreshedBeforeEveryProcessingCall)
{
    // The effect marks its output valid; the library neither resets nor reads that flag.
    effect.Behaviour().outputFlags = BUFFER_VALID;
    ASSERT_EQ(Initialize(), 0);
    Block block;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Process(block), 0);

    int index = 0;
    for (const EffectCall& call : effect.Last().Calls()) {
        if (call.name != "RT.APOProcess")
            continue;
        SCOPED_TRACE("block " + std::to_string(index));
        ASSERT_EQ(call.numInputs, 1u);
        ASSERT_EQ(call.numOutputs, 1u);
        const auto input = As<APO_CONNECTION_PROPERTY>(call.inputs[0]);
        const auto output = As<APO_CONNECTION_PROPERTY>(call.outputs[0]);
        EXPECT_NE(input.pBuffer, 0u);
        EXPECT_EQ(input.u32ValidFrameCount, 800u);
        EXPECT_EQ(input.u32BufferFlags, static_cast<UINT32>(BUFFER_VALID));
        EXPECT_EQ(input.u32Signature, 0u);
        EXPECT_NE(output.pBuffer, 0u);
        EXPECT_EQ(output.u32ValidFrameCount, 800u);
        // The flag starts at 0. The effect sets it during the first block, and because nobody
        // resets it, blocks two and three arrive with BUFFER_VALID already set.
        EXPECT_EQ(output.u32BufferFlags, index == 0 ? 0u : static_cast<UINT32>(BUFFER_VALID));
        EXPECT_EQ(output.u32Signature, 0u);
        // The fields end at byte 20 of 24: an 8-byte pointer and three 4-byte values. The last
        // four bytes are padding and have to be zero.
        EXPECT_EQ(Bytes(call.inputs[0].begin() + 20, call.inputs[0].end()), Bytes(4, 0));
        ++index;
    }
    // Guards against a loop that matched no call and so checked nothing.
    EXPECT_EQ(index, 3);
}

// The steps build on each other and cannot be reordered or run alone: each starts from the state
// the previous one left, and the list of waits is never cleared.
TEST_F(ContextTest, WaitsOnceAfterLoadAndAfterEveryReleaseOnly)
{
    struct Step {
        const char* name;
        std::function<void()> run;
        // The total since the library was loaded, not the number of waits this step adds. The
        // second step adds none, so it stays at 1.
        size_t waitsSoFar;
    };
    Block block;
    const std::vector<Step> steps = {
        {"first block after load", [&] { Initialize(), Process(block); }, 1},
        {"second block", [&] { Process(block); }, 1},
        {"first block after a repeated initialisation", [&] { Initialize(), Process(block); }, 1},
        {"first block after release and initialisation",
         [&] { preProc.exports.Release(nullptr), Initialize(), Process(block); }, 2},
        {"a refused block does not count",
         [&] { preProc.exports.Release(nullptr), Process(block), Initialize(), Process(block); },
         3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        // Builds the expected list from the count: for 3 it is {100, 100, 100}, so the length of
        // each wait is checked along with their number.
        EXPECT_EQ(sleeps.Calls(), std::vector<uint32_t>(step.waitsSoFar, 100));
    }
}

// Initialising does not use up the wait, however often it happens. It stays pending until a block
// is processed, and then happens once, not once per initialisation.
TEST_F(ContextTest, TwoInitialisationsBeforeTheFirstBlockStillWait)
{
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(Process(Block()), 0);
    EXPECT_EQ(sleeps.Calls(), std::vector<uint32_t>{100});
}

// Stands outside the ContextTest fixture, whose sleeps member records the waits, and measures the
// elapsed time instead.
TEST(ContextWait, TheFirstBlockWaitsAtLeast100Milliseconds)
{
    ScopedWorkingDirectory workingDirectory;
    ScopedCom com;
    LoadedPreProc preProc;
    FakeEffectClass effect;
    void* slot = nullptr;
    // An ASSERT inside the lambda leaves only the lambda. If Initialize fails, the test goes on to
    // Process, whose refusal then ends it.
    std::string ignored = CapturedStdout([&] { ASSERT_EQ(preProc.exports.Initialize(&slot), 0); });
    Block block;
    const PreProcIoRecord record = block.Record();
    std::vector<int16_t> out(kBlockFrames);
    // steady_clock is QueryPerformanceCounter on Windows.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(preProc.exports.Process(nullptr, &record, out.data()), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The limit is 99900 microseconds, 0.1 ms short of the full wait, to leave room for the
    // granularity of clock and timer.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), 99900);
    preProc.exports.Release(nullptr);
    // There is no fixture here to track the dumps, so their paths are taken from the captured
    // output and the files removed by hand, after the release has closed them.
    for (const std::string& path : DumpPathsIn(ignored))
        fs::remove(LocalPath(path));
}

// Only a null record or a null multiplexed_data_ refuses the block. A null input_data_ or
// loopback_data_ is traced, and the block is processed all the same.
TEST_F(ContextTest, NullRecordsAreTracedAndRefused)
{
    // The pointers a case leaves null.
    enum Nulls : unsigned {
        kNoNull = 0,
        kNullRecord = 1,
        kNullInput = 2,
        kNullLoopback = 4,
        kNullMultiplexed = 8,
    };
    struct Case {
        const char* name;
        // A combination of the Nulls bits. For example, 2 | 4 = 6 leaves the input and the
        // loopback pointer null.
        unsigned nulls;
        int32_t status;
        // When several pointers are null, each gets its own text, in the order input, loopback,
        // multiplexed. A null record gets a single text, as there are no members to look at.
        std::vector<std::string> texts;
    };
    const std::string kInput = "ZirirSstPreProcProcess, input_data_ is NULL \n";
    const std::string kLoopback = "ZirirSstPreProcProcess, loopback_data_ is NULL \n";
    const std::string kMultiplexed = "ZirirSstPreProcProcess, multiplexed_data_ is NULL \n";
    const std::vector<Case> cases = {
        {"null record", kNullRecord, 1, {kProcess, "ZirirSstPreProcProcess, input is NULL \n"}},
        {"all three null",
         kNullInput | kNullLoopback | kNullMultiplexed,
         1,
         {kProcess, kInput, kLoopback, kMultiplexed}},
        {"multiplexed null", kNullMultiplexed, 1, {kProcess, kMultiplexed}},
        {"input null", kNullInput, 0, {kProcess, kInput}},
        {"loopback null", kNullLoopback, 0, {kProcess, kLoopback}},
        {"input and loopback null", kNullInput | kNullLoopback, 0, {kProcess, kInput, kLoopback}},
        {"all set", kNoNull, 0, {kProcess}},
    };
    ASSERT_EQ(Initialize(), 0);
    Block block;
    // Counts the accepted blocks. The dumps must have grown by exactly one block for each, so
    // after the four accepted cases MicIn holds 4 * 12800 = 51200 bytes.
    uintmax_t processed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreProcIoRecord record = block.Record();
        if (c.nulls & kNullInput)
            record.input_data_ = nullptr;
        if (c.nulls & kNullLoopback)
            record.loopback_data_ = nullptr;
        if (c.nulls & kNullMultiplexed)
            record.multiplexed_data_ = nullptr;
        // Refilled for every case, so a refused block can be told from one that wrote to the
        // buffer.
        std::vector<int16_t> out(kBlockFrames, 0x2468);
        recording.Clear();
        EXPECT_EQ(preProc.exports.Process(nullptr, (c.nulls & kNullRecord) ? nullptr : &record,
                                          out.data()),
                  c.status);
        EXPECT_EQ(recording.Texts(), c.texts);
        if (c.status == 0)
            ++processed;
        else
            EXPECT_EQ(out, std::vector<int16_t>(kBlockFrames, 0x2468));
        EXPECT_EQ(SizeOf(MicIn()), 12800 * processed);
        EXPECT_EQ(SizeOf(DspOut()), 1600 * processed);
    }
    // The refused blocks before the first processed one neither locked nor waited.
    EXPECT_EQ(sleeps.Calls(), std::vector<uint32_t>{100});
}

// The refusal comes before the lock, the wait and the dump, so the context is as fresh afterwards
// as it was before. No text beyond the usual entry text names the cause.
TEST_F(ContextTest, ANullOutputBufferIsRefusedBeforeAnythingIsConverted)
{
    ASSERT_EQ(Initialize(), 0);
    Block block;
    const PreProcIoRecord record = block.Record();
    recording.Clear();
    EXPECT_EQ(preProc.exports.Process(nullptr, &record, nullptr), 1);
    EXPECT_EQ(recording.Texts(), std::vector<std::string>{kProcess});
    EXPECT_EQ(SizeOf(MicIn()), 0u);
    EXPECT_EQ(effect.Last().Operations(), std::vector<std::string>{"Apo.Initialize"});
    EXPECT_TRUE(sleeps.Calls().empty());
}

// After a release the library refuses blocks until the next Initialize, and the dump files keep
// the one block written before.
TEST_F(ContextTest, BlocksAreRefusedAfterReleaseWithBufferAndDumpsUntouched)
{
    ASSERT_EQ(Initialize(), 0);
    Block block;
    ASSERT_EQ(Process(block), 0);
    preProc.exports.Release(nullptr);
    std::vector<int16_t> out(kBlockFrames, 0x0BAD);
    const PreProcIoRecord record = block.Record();
    EXPECT_EQ(preProc.exports.Process(nullptr, &record, out.data()), 1);
    EXPECT_EQ(out, std::vector<int16_t>(kBlockFrames, 0x0BAD));
    EXPECT_EQ(SizeOf(MicIn()), 12800u);
    EXPECT_EQ(SizeOf(DspOut()), 1600u);
}

// A sample s becomes -s / 2^31 as a float: 1073741824 is 2^30 and gives -0.5. Bit patterns are
// compared rather than values, because -0.0 == 0.0 would hide a wrong sign on zero.
TEST_F(ContextTest, InputConversionInvertsTheSignIntoTheMicInDump)
{
    struct Case {
        int32_t sample;
        uint32_t bits; // of the converted float
    };
    const Case cases[] = {
        {std::numeric_limits<int32_t>::min(), 0x3F800000},     // +1.0
        {std::numeric_limits<int32_t>::min() + 1, 0x3F800000}, // rounds to the same float
        {std::numeric_limits<int32_t>::max(), 0xBF800000},     // -1.0
        {1073741824, 0xBF000000},                              // -0.5
        {-1073741824, 0x3F000000},                             // +0.5
        {1, 0xB0000000},                                       // -2^-31
        {0, 0x80000000},                                       // -0.0
        {16777217, 0xBC000000},                                // 2^24 + 1: a tie, to even: -2^-7
    };
    ASSERT_EQ(Initialize(), 0);
    Block block;
    // Repeats the eight cases through the whole block of 3200 samples, 400 times each, so every
    // position is covered and not only the start.
    for (size_t i = 0; i < kBlockSamples; ++i)
        block.samples[i] = cases[i % std::size(cases)].sample;
    ASSERT_EQ(Process(block), 0);
    preProc.exports.Release(nullptr); // the library holds its dumps without sharing

    const std::string dump = FileBytes(MicIn());
    ASSERT_EQ(dump.size(), 12800u);
    for (size_t i = 0; i < kBlockSamples; ++i) {
        uint32_t bits;
        std::memcpy(&bits, dump.data() + 4 * i, 4);
        float expected = ReferenceInput(block.samples[i]);
        uint32_t expectedBits;
        std::memcpy(&expectedBits, &expected, 4);
        ASSERT_EQ(bits, cases[i % std::size(cases)].bits) << "sample " << i;
        // The table above and the reference function are two separate statements of the rule.
        // Checking both keeps ReferenceInput honest for the tests that rely on it alone.
        ASSERT_EQ(bits, expectedBits) << "sample " << i;
    }
    // Sample 6 is the 0 of the table. Its -0.0 is stored in little-endian order, so the sign bit
    // is in the last of the four bytes.
    EXPECT_EQ(dump.substr(6 * 4, 4), std::string("\x00\x00\x00\x80", 4));
}

TEST_F(ContextTest, OutputConversionClampsTruncatesAndIgnoresChannelOne)
{
    struct Case {
        float v;
        int16_t sample;
    };
    // The largest float below 1, which is 1 - 2^-24. Times 32768 it is about 32767.998, so
    // rounding instead of truncating would show up at -belowOne as -32768.
    const float belowOne = std::nextafter(1.0f, 0.0f);
    const Case cases[] = {
        {-1.0f, -32768},
        {1.0f, 32767},
        {0.5f, 16384},
        {-0.5f, -16384},
        {belowOne, 32767},
        {-belowOne, -32767},
        {0.00001f, 0},
        {-0.00001f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
        {1e30f, 32767},
        {-1e30f, -32768},
        {-0.0f, 0},
        {0.123456f, 4045},
        {-0.99999f, -32767},
    };
    // Replaces the output of the fake effect. The lambda refers to the local table cases, so the
    // blocks have to be processed while that table is alive.
    effect.Behaviour().output = [&](UINT32 frame, UINT32 channel, const float*) {
        // Channel 1 holds what would change the result if it were read.
        return channel == 0 ? cases[frame % std::size(cases)].v
                            : std::numeric_limits<float>::quiet_NaN();
    };
    ASSERT_EQ(Initialize(), 0);
    std::vector<int16_t> out;
    ASSERT_EQ(Process(Block(), out), 0);
    for (size_t k = 0; k < kBlockFrames; ++k) {
        const Case& c = cases[k % std::size(cases)];
        ASSERT_EQ(out[k], c.sample) << "v = " << c.v;
        ASSERT_EQ(out[k], ReferenceOutput(c.v)) << "v = " << c.v;
    }
    // Closes the dump so that it can be read. It must hold the very samples the caller received,
    // after the conversion and not before.
    preProc.exports.Release(nullptr);
    EXPECT_EQ(FileBytes(DspOut()), BytesOf(out));
}

// The library does not look at the lock's answer; an effect that refused it and writes nothing
// leaves the output buffer as the library allocated it.
TEST_F(ContextTest, AnEffectThatWritesNothingGivesSilenceNotHeapContents)
{
    // A first context leaves loud output in memory that the next one's allocation may reuse.
    ASSERT_EQ(Initialize(), 0);
    Block block;
    // 1 << 30 converts to -0.5 and comes out as -16384, far enough from zero for leftovers of it
    // to be noticed in the second context's output.
    block.samples.assign(kBlockSamples, 1 << 30);
    ASSERT_EQ(Process(block), 0);
    effect.Behaviour().lockResult = APOERR_FORMAT_NOT_SUPPORTED;
    effect.Behaviour().writesNothing = true;
    // Takes the first context down, which frees its buffers, and creates the next one with the
    // changed behaviour.
    ASSERT_EQ(Initialize(), 0);
    std::vector<int16_t> out(kBlockFrames, 0x5555);
    // The block still counts as processed although the lock was refused, and the result has to be
    // pure zeros.
    ASSERT_EQ(Process(block, out), 0);
    EXPECT_EQ(out, std::vector<int16_t>(kBlockFrames, 0));
}

// The sizes are read while the context is still running, so each block has to be in its file by
// the time Process returns, not only after the release.
TEST_F(ContextTest, DumpsGrowByOneBlockPerProcessedBlockAndCloseAtRelease)
{
    ASSERT_EQ(Initialize(), 0);
    Block block;
    for (int n = 1; n <= 4; ++n) {
        for (size_t i = 0; i < kBlockSamples; ++i)
            block.samples[i] = static_cast<int32_t>((i * 2654435761u) ^ (n * 40503u));
        ASSERT_EQ(Process(block), 0);
        EXPECT_EQ(SizeOf(MicIn()), 12800u * n);
        EXPECT_EQ(SizeOf(DspOut()), 1600u * n);
    }
    // Proves that the files are really held without sharing during the run. Without this, the two
    // successful opens after the release would say nothing about closing.
    EXPECT_EQ(ExclusiveOpenError(MicIn()), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    preProc.exports.Release(nullptr);
    EXPECT_EQ(ExclusiveOpenError(MicIn()), 0u);
    EXPECT_EQ(ExclusiveOpenError(DspOut()), 0u);
}

// Blocks the creation of both dump files in three ways. Initialize must still return 0 and the
// blocks must come out right, with only the printed text showing the failure.
TEST_F(ContextTest, UnusableDumpsChangeNoStatusAndNoOutput)
{
    // What blocks each dump; every shape covers the seconds the initialisation may fall into.
    struct Shape {
        const char* name;
        const char* code; // as the text prints it
        std::function<void(const std::vector<std::string>& paths)> make;
    };
    // Handles opened by the third shape. They must stay open during the initialisation, since they
    // are what makes the library's own open fail.
    std::vector<HANDLE> held;
    const fs::path directory = LocalPath(kDumpDirectory);
    const std::vector<Shape> shapes = {
        {"a file stands in place of the directory", "3",
         [&](const std::vector<std::string>&) { std::ofstream(directory) << "x"; }},
        {"a directory stands in place of each file", "5",
         [&](const std::vector<std::string>& paths) {
             for (const std::string& path : paths)
                 fs::create_directories(LocalPath(path));
         }},
        {"another opener holds each file", "20",
         [&](const std::vector<std::string>& paths) {
             fs::create_directories(directory);
             for (const std::string& path : paths) {
                 std::ofstream(LocalPath(path)) << "kept";
                 held.push_back(CreateFileW(LocalPath(path).wstring().c_str(), GENERIC_READ, 0,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
                 ASSERT_NE(held.back(), INVALID_HANDLE_VALUE);
             }
         }},
    };
    Block block;
    for (size_t i = 0; i < kBlockSamples; ++i)
        block.samples[i] = static_cast<int32_t>(i * 99991u);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // The file names depend on the second in which Initialize runs, which is not known
        // beforehand, so names for a range of seconds starting now are blocked.
        std::vector<std::string> paths = DumpPathsFrom("MIC_IN", std::time(nullptr), 10);
        const std::vector<std::string> dspOut = DumpPathsFrom("DSP_OUT", std::time(nullptr), 10);
        paths.insert(paths.end(), dspOut.begin(), dspOut.end());
        std::error_code ignored;
        fs::remove_all(directory, ignored); // under Wine, drive C is shared with earlier tests
        shape.make(paths);
        ASSERT_EQ(Initialize(), 0);
        const std::vector<std::string> created = DumpPathsIn(output);
        ASSERT_EQ(created.size(), 2u);
        // Compares everything from the first failure text to the end of the output, so both texts
        // must follow each other directly with nothing after them.
        EXPECT_EQ(output.substr(output.find("Unable to create")),
                  UnableText(created[0], shape.code) + UnableText(created[1], shape.code));
        std::vector<int16_t> out;
        for (int n = 0; n < 3; ++n) {
            ASSERT_EQ(Process(block, out), 0);
            // Output sample k comes from input sample 2 * k. For k = 799 that is 1598 * 99991 =
            // 159785618, which converts to about -0.0744 and comes out as -2438.
            for (size_t k = 0; k < kBlockFrames; ++k)
                ASSERT_EQ(out[k], ReferenceOutput(ReferenceInput(block.samples[2 * k])));
        }
        preProc.exports.Release(nullptr);
        for (HANDLE handle : held)
            CloseHandle(handle);
        if (!held.empty()) {
            // The handles must be closed before this read, as they share nothing. The old contents
            // show that the failed open did not truncate the file.
            EXPECT_EQ(FileBytes(LocalPath(created[0])), "kept") << "a held file was emptied";
        }
        // Keeps the next shape from closing the same handles a second time.
        held.clear();
        fs::remove_all(directory, ignored);
        dumps.clear();
    }
}

// Every release must return 0, write one text, unlock once and end all references, whether or not
// a block was processed, the unlock failed or the effect never initialised.
TEST_F(ContextTest, ReleaseUnlocksOnceAndGivesEveryReferenceBack)
{
    struct Case {
        const char* name;
        HRESULT initializeResult;
        HRESULT unlockResult;
        int blocks;
        // The complete list after the release. The unlock is always the last entry and appears
        // even where no lock came before it.
        std::vector<std::string> operations;
    };
    const std::vector<Case> cases = {
        {"no block", S_OK, S_OK, 0, {"Apo.Initialize", "Config.UnlockForProcess"}},
        {"after blocks",
         S_OK,
         S_OK,
         2,
         {"Apo.Initialize", "Config.LockForProcess", "RT.APOProcess", "RT.APOProcess",
          "Config.UnlockForProcess"}},
        {"unlock fails", S_OK, E_FAIL, 0, {"Apo.Initialize", "Config.UnlockForProcess"}},
        {"after a failed Initialize",
         E_FAIL,
         S_OK,
         0,
         {"Apo.Initialize", "Config.UnlockForProcess"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        effect.Behaviour().initializeResult = c.initializeResult;
        effect.Behaviour().unlockResult = c.unlockResult;
        // The fake holds on to the stores it was given, so their last reference goes away only
        // when the effect itself ends, which is what the check at the end of the loop looks at.
        effect.Behaviour().keepStores = true;
        // The result is not checked, because in the last case the effect refuses and the release
        // has to work all the same.
        Initialize();
        for (int i = 0; i < c.blocks; ++i)
            Process(Block());
        recording.Clear();
        EXPECT_EQ(preProc.exports.Release(nullptr), 0);
        EXPECT_EQ(recording.Texts(), std::vector<std::string>{"ZirirSstPreProcRelease"});
        const FakeEffect& instance = effect.Last();
        EXPECT_EQ(instance.Operations(), c.operations);
        EXPECT_EQ(instance.FinalReleases(), (std::vector<std::string>{"Apo", "RT", "Config"}));
        EXPECT_TRUE(instance.Ended());
        EXPECT_EQ(ExclusiveOpenError(MicIn()), 0u);
        // The store check is limited to the cases in which the effect initialised successfully.
        if (FAILED(c.initializeResult))
            continue;
        // The effect's own reference on the system-effects store was the last one.
        const std::vector<StoreCall> stores = instance.StoreCalls();
        // Ends up at the last call on the system-effects store. A result of 0 from Release means
        // that no reference is left, so the library has given back its own before.
        const StoreCall* last = nullptr;
        for (const StoreCall& call : stores)
            if (call.store == "SysFx")
                last = &call;
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->name, "Release");
        EXPECT_EQ(last->result, 0);
    }
    recording.Clear();
    // A second release in a row finds nothing to take down, yet still writes its text and reports
    // success.
    EXPECT_EQ(preProc.exports.Release(nullptr), 0);
    EXPECT_EQ(recording.Texts(), std::vector<std::string>{"ZirirSstPreProcRelease"});
}

// Runs 1000 blocks through one context and compares the output of each, and at the end both dumps,
// with values computed by the reference functions alone.
TEST_F(ContextTest, AThousandBlocksMatchAnIndependentComputation)
{
    ASSERT_EQ(Initialize(), 0);
    Block block;
    std::string expectedMicIn;
    std::string expectedDspOut;
    uint32_t state = 12345;
    std::vector<int16_t> out;
    for (int n = 0; n < 1000; ++n) {
        for (int32_t& sample : block.samples) {
            // A linear congruential generator with a fixed start, so every run sees the same data.
            // The unsigned arithmetic wraps at 2^32: the first value is 87628868, which makes the
            // first output sample -1337.
            state = state * 1664525u + 1013904223u;
            sample = static_cast<int32_t>(state);
        }
        ASSERT_EQ(Process(block, out), 0);
        std::vector<float> converted(kBlockSamples);
        for (size_t i = 0; i < kBlockSamples; ++i)
            converted[i] = ReferenceInput(block.samples[i]);
        std::vector<int16_t> expected(kBlockFrames);
        // Picks every second converted sample, starting at the first, because channel 1 does not
        // go into the output.
        for (size_t k = 0; k < kBlockFrames; ++k)
            expected[k] = ReferenceOutput(converted[2 * k]);
        ASSERT_EQ(out, expected) << "block " << n;
        expectedMicIn += BytesOf(converted);
        expectedDspOut += BytesOf(expected);
    }
    preProc.exports.Release(nullptr);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing the contents, which are
    // 12800000 bytes for this dump.
    EXPECT_TRUE(FileBytes(MicIn()) == expectedMicIn);
    EXPECT_TRUE(FileBytes(DspOut()) == expectedDspOut);
}

} // namespace
} // namespace zirir::test
