// The context seen from outside a child process: both channels of a whole initialisation with and
// without a capture device, a thread without COM, and allocation failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "ContextFixture.h"
#include "Files.h"
#include "Scenario.h"
#include "ScopedCom.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;

const std::string kAttach = "<Orvandel> DllMain, DLL_PROCESS_ATTACH";
const std::string kDetach = "<Orvandel> DllMain, DLL_PROCESS_DETACH";
const std::string kEntry = "ZirirSstPreProcInitialize \n";
const std::string kNullInstance =
    "ZirirSstPreProcInitialize, NULL instance, so we create by ourselves \n";
const std::string kCreated = "ZirirSstPreProcInitialize, CoCreateInstance is ok \n";
const std::string kStoreBuilt =
    "ZirirSstPreProcInitialize, CSimPropertyStore::CSimPropertyStore \n";

#ifdef _WIN32
const std::string kLineEnd = "\r\n"; // the C runtime's standard output is in text mode
#else
const std::string kLineEnd = "\n";
#endif

// One line in the child's working directory that the parent reads back.
void Report(const std::string& text)
{
    std::ofstream("report.txt", std::ios::app | std::ios::binary) << text << "\n";
}

std::string ReadReport(const fs::path& directory)
{
    return ReadFileBytes(directory / "report.txt");
}

const char* SoundConfiguration(bool device)
{
    return device ? "pcm.!default { type null }\n" : "pcm.other { type null }\n";
}

// A capture device or none, for a child of its own: ALSA reads its configuration once per process,
// and ALSA_CONFIG_PATH replaces all of it. Wine's sound driver reads the Unix environment a
// process starts with, which a Windows environment block does not reach: there each case runs in
// a ctest entry of its own that names its configuration (see CMakeLists.txt), and is skipped in
// the others.
bool WithCaptureDevice(bool device, const TempDir& configuration, ChildOptions& options)
{
#ifdef _WIN32
    (void)configuration;
    (void)options;
    const char* path = std::getenv("ALSA_CONFIG_PATH");
    return path != nullptr && ReadFileBytes(std::string("Z:") + path) == SoundConfiguration(device);
#else
    const fs::path path = configuration.Path() / "alsa.conf";
    std::ofstream(path) << SoundConfiguration(device);
    options.environment = {{"ALSA_CONFIG_PATH", path.string()}};
    return true;
#endif
}

// Initialise twice (the effect calling the store each time), one block between, then release.
ZIRIR_SCENARIO(TwoInitialisations)
{
    ScopedCom com;
    FakeEffectBehaviour behaviour;
    behaviour.callStoresInInitialize = true;
    FakeEffectClass effect(behaviour);
    LoadedPreProc preProc;
    void* slot = args.at(0) == "null" ? nullptr : reinterpret_cast<void*>(0x51);
    const int32_t first = preProc.exports.Initialize(&slot);
    const FakeEffect& instance = effect.Last();
    Report("endpoint " + std::to_string(instance.EndpointStore() != nullptr) + " collection " +
           std::to_string(instance.CollectionCount()));
    Block block;
    std::vector<int16_t> out(kBlockFrames);
    const PreProcIoRecord record = block.Record();
    const int32_t processed = preProc.exports.Process(nullptr, &record, out.data());
    const int32_t second = preProc.exports.Initialize(&slot);
    preProc.exports.Release(nullptr);
    Report("results " + std::to_string(first) + " " + std::to_string(processed) + " " +
           std::to_string(second));
}

struct DeviceCase {
    const char* name;
    bool device;
    bool nullSlot;
};

void PrintTo(const DeviceCase& c, std::ostream* out)
{
    *out << c.name;
}

class WholeInitialisation : public testing::TestWithParam<DeviceCase> {};

TEST_P(WholeInitialisation, WritesBothChannelsInOrder)
{
    const DeviceCase& c = GetParam();
    TempDir configuration;
    TempDir workingDirectory;
    ChildOptions options;
    options.workingDirectory = workingDirectory.Path().string();
    if (!WithCaptureDevice(c.device, configuration, options))
        GTEST_SKIP() << "runs in the ctest entry that configures this machine";
    options.args = {c.nullSlot ? "null" : "set"};
    const ScenarioResult result = RunScenario("TwoInitialisations", options);
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(ReadReport(workingDirectory.Path()),
              std::string(c.device ? "endpoint 1 collection 1\n" : "endpoint 0 collection 0\n") +
                  "results 0 0 0\n");

    const std::string discovery =
        c.device ? "ZIRIR_SST_API, Able to get default device for role" + kLineEnd
                 : "ZIRIR_SST_API, Unable to get default device for role 0: 80070490" + kLineEnd;
    const std::vector<std::string> dumps = DumpPathsIn(result.output);
    ASSERT_EQ(dumps.size(), 4u) << result.output;
    const std::string oneInitialisation = "ZIRIR_SST_API, PickMMDevice " + kLineEnd + discovery;
    EXPECT_EQ(result.output, oneInitialisation + CreatedText(dumps[0]) + CreatedText(dumps[1]) +
                                 oneInitialisation + CreatedText(dumps[2]) + CreatedText(dumps[3]));

    std::vector<std::string> initialisation = {kEntry};
    if (c.nullSlot)
        initialisation.push_back(kNullInstance);
    const std::vector<std::string> storeTexts = {
        kCreated, kStoreBuilt, "ZirirSstPreProcInitialize, CSimPropertyStore::GetValue \n",
        "ZirirSstPreProcInitialize, pv->vt = VT_UI4 \n",
        "ZirirSstPreProcInitialize, CSimPropertyStore::QueryInterface \n"};
    std::vector<std::string> expected = {kAttach};
    expected.insert(expected.end(), initialisation.begin(), initialisation.end());
    expected.insert(expected.end(), storeTexts.begin(), storeTexts.end());
    expected.push_back("ZirirSstPreProcProcess \n");
    expected.insert(expected.end(), initialisation.begin(), initialisation.end());
    expected.push_back("ZirirSstPreProcInitialize, m_TeppApo is already existing, release it");
    expected.insert(expected.end(), storeTexts.begin(), storeTexts.end());
    expected.push_back("ZirirSstPreProcRelease");
    expected.push_back(kDetach);
    EXPECT_EQ(WithoutThreadTexts(result.debugTexts), expected);
}

INSTANTIATE_TEST_SUITE_P(Devices, WholeInitialisation,
                         testing::Values(DeviceCase{"WithDevice", true, false},
                                         DeviceCase{"WithDeviceNullSlot", true, true},
                                         DeviceCase{"WithoutDevice", false, false},
                                         DeviceCase{"WithoutDeviceNullSlot", false, true}),
                         [](const testing::TestParamInfo<DeviceCase>& info) {
                             return std::string(info.param.name);
                         });

// No COM anywhere in the process, so no apartment the thread could fall into.
ZIRIR_SCENARIO(WithoutCom)
{
    LoadedPreProc preProc;
    void* slot = reinterpret_cast<void*>(0x51);
    const int32_t initialized = preProc.exports.Initialize(&slot);
    Block block;
    std::vector<int16_t> out(kBlockFrames, 7);
    const PreProcIoRecord record = block.Record();
    const int32_t processed = preProc.exports.Process(nullptr, &record, out.data());
    Report("results " + std::to_string(initialized) + " " + std::to_string(processed) + " " +
           std::to_string(out == std::vector<int16_t>(kBlockFrames, 7)));
}

TEST(ContextWithoutCom, FailsAtTheEffectAndStaysEmpty)
{
    TempDir workingDirectory;
    ChildOptions options;
    options.workingDirectory = workingDirectory.Path().string();
    const ScenarioResult result = RunScenario("WithoutCom", options);
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(ReadReport(workingDirectory.Path()), "results 1 1 1\n");
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(WithoutThreadTexts(result.debugTexts),
              (std::vector<std::string>{kAttach, kEntry,
                                        "ZirirSstPreProcInitialize, CoCreateInstance is failed \n",
                                        "ZirirSstPreProcProcess \n", kDetach}));
    EXPECT_FALSE(fs::exists(workingDirectory.Path() / "KORVDll_dump"));
}

// The host unloads the library, or ends, without a release. What the process leaves behind is
// abandoned on purpose (the context, COM, the registered class), as a host that never releases
// leaves it.
ZIRIR_SCENARIO(EndWithoutRelease)
{
    new ScopedCom;
    FakeEffectBehaviour behaviour;
    behaviour.traceFinalReleases = true;
    auto* effect = new FakeEffectClass(behaviour);
    auto* preProc = new LoadedPreProc;
    void* slot = reinterpret_cast<void*>(0x51);
    preProc->exports.Initialize(&slot);
    Block block;
    std::vector<int16_t> out(kBlockFrames);
    const PreProcIoRecord record = block.Record();
    preProc->exports.Process(nullptr, &record, out.data());
    if (args.at(0) == "exit")
        std::exit(0);
    preProc->library.Unload();
    std::string operations;
    for (const std::string& operation : effect->Last().Operations())
        operations += operation + " ";
    Report(operations);
}

class ContextEnd : public testing::TestWithParam<const char*> {};

// Unloaded, the library gives back the effect's references, after the detach text and without an
// unlock; at process end it gives back nothing, since the effect's module may already be gone.
TEST_P(ContextEnd, ReleasesOnlyTheEffectAfterTheDetachTextAndOnlyWhenUnloaded)
{
    const bool unload = std::string(GetParam()) == "unload";
    TempDir workingDirectory;
    ChildOptions options;
    options.workingDirectory = workingDirectory.Path().string();
    options.args = {GetParam()};
    // The abandoned context is the point of this child: no leak check there.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    const ScenarioResult result = RunScenario("EndWithoutRelease", options);
    ASSERT_EQ(result.exitCode, 0);
    const std::vector<std::string> texts = WithoutThreadTexts(result.debugTexts);
    std::vector<std::string> end = {"ZirirSstPreProcProcess \n", kDetach};
    if (unload) {
        end.insert(end.end(), {"FakeEffect Config released", "FakeEffect RT released",
                               "FakeEffect Apo released"});
    }
    ASSERT_GE(texts.size(), end.size());
    EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<long>(end.size()), texts.end()),
              end);
    if (unload) {
        EXPECT_EQ(ReadReport(workingDirectory.Path()),
                  "Apo.Initialize Config.LockForProcess RT.APOProcess \n");
    }
}

INSTANTIATE_TEST_SUITE_P(WithoutRelease, ContextEnd, testing::Values("unload", "exit"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

#ifndef _WIN32
// The library's non-raising allocations (media types and work buffers) resolve to these, in this
// executable (exported for that), so that a scenario can make one of them fail: the n-th one of a
// given size.
std::atomic<size_t> g_failSize{0};
std::atomic<int> g_failOrdinal{0};
std::atomic<int> g_seenOfSize{0};

bool NothrowAllocationFails(size_t size)
{
    if (size != g_failSize.load())
        return false;
    return ++g_seenOfSize == g_failOrdinal.load();
}

} // namespace
} // namespace zirir::test

__attribute__((visibility("default"))) void* operator new(std::size_t size,
                                                          const std::nothrow_t&) noexcept
{
    if (zirir::test::NothrowAllocationFails(size))
        return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

__attribute__((visibility("default"))) void* operator new[](std::size_t size,
                                                            const std::nothrow_t&) noexcept
{
    if (zirir::test::NothrowAllocationFails(size))
        return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace zirir::test {
namespace {

// Fails one of the library's non-raising allocations during an initialisation and reports the
// outcome. The media types' 40-byte format copies are the last two of that size in a call
// (the platform may make others before them): a first initialisation counts them.
ZIRIR_SCENARIO(FailingAllocation)
{
    ScopedCom com;
    FakeEffectClass effect;
    LoadedPreProc preProc;
    void* slot = reinterpret_cast<void*>(0x51);
    g_seenOfSize = 0;
    g_failSize = 40;
    g_failOrdinal = 0;
    preProc.exports.Initialize(&slot);
    const int formatCopies = g_seenOfSize.load();
    preProc.exports.Release(nullptr);

    const std::string which = args.at(0);
    g_seenOfSize = 0;
    g_failSize = which == "input buffer" ? 25600 : which == "output buffer" ? 12800 : 40;
    g_failOrdinal = which == "input media type"    ? formatCopies - 1
                    : which == "output media type" ? formatCopies
                    : which == "nothing"           ? 0
                                                   : 1;
    const int32_t initialized = preProc.exports.Initialize(&slot);
    const bool sameCount = g_seenOfSize.load() == (g_failSize == 40u ? formatCopies : 1);
    g_failSize = 0;
    Block block;
    std::vector<int16_t> out(kBlockFrames);
    const PreProcIoRecord record = block.Record();
    const int32_t processed = preProc.exports.Process(nullptr, &record, out.data());
    const size_t operations = effect.Last().Operations().size();
    preProc.exports.Release(nullptr);
    Report(std::to_string(initialized) + " " + std::to_string(processed) + " " +
           std::to_string(sameCount) + " " + std::to_string(operations));
}

TEST(ContextAllocation, FailuresGiveTheMediaTypeExitOrANotReadyContext)
{
    const std::string kMediaTypeFailed =
        "ZirirSstPreProcInitialize, CreateAudioMediaType failed \n";
    struct Case {
        const char* name;
        const char* report; // initialised, processed, all allocations attempted, effect operations
        bool mediaTypeText;
    };
    // Both media types are attempted even when the first fails; then the effect is not called.
    const Case cases[] = {
        {"input media type", "1 1 1 0\n", true}, {"output media type", "1 1 1 0\n", true},
        {"input buffer", "0 1 1 1\n", false},    {"output buffer", "0 1 1 1\n", false},
        {"nothing", "0 0 1 3\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir workingDirectory;
        ChildOptions options;
        options.workingDirectory = workingDirectory.Path().string();
        options.args = {c.name};
        const ScenarioResult result = RunScenario("FailingAllocation", options);
        ASSERT_EQ(result.exitCode, 0);
        EXPECT_EQ(ReadReport(workingDirectory.Path()), c.report);
        size_t texts = 0;
        for (const std::string& text : result.debugTexts)
            texts += text == kMediaTypeFailed;
        EXPECT_EQ(texts, c.mediaTypeText ? 1u : 0u);
    }
}
#endif

} // namespace
} // namespace zirir::test
