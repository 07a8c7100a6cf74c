// The context seen from outside a child process: both channels of a whole initialisation with and
// without a capture device, a thread without COM, and allocation failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ContextFixture.h"
#include "Files.h"
#include "NamedCases.h"
#include "Scenario.h"
#include "ScopedCom.h"
#include "System.h"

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

const std::string kLineEnd = kStdoutLineEnd;

const char* SoundConfiguration(bool device)
{
    return device ? "pcm.!default { type null }\n" : "pcm.other { type null }\n";
}

// A capture device or none, for a child of its own: ALSA reads its configuration once per process,
// and ALSA_CONFIG_PATH replaces all of it. Under Wine each case runs in a ctest entry of its own
// that names its configuration (see CMakeLists.txt), and is skipped in the others.
bool WithCaptureDevice(bool device, const TempDir& configuration, ChildOptions& options)
{
    return GiveSoundConfiguration(SoundConfiguration(device), configuration.Path(), options);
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

ZIRIR_NAMED_CASE(DeviceCase, name)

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
    EXPECT_EQ(result.debugTexts, expected);
}

INSTANTIATE_TEST_SUITE_P(Devices, WholeInitialisation,
                         testing::Values(DeviceCase{"WithDevice", true, false},
                                         DeviceCase{"WithDeviceNullSlot", true, true},
                                         DeviceCase{"WithoutDevice", false, false},
                                         DeviceCase{"WithoutDeviceNullSlot", false, true}),
                         CaseName());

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
    EXPECT_EQ(result.debugTexts,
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
    const std::vector<std::string>& texts = result.debugTexts;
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

INSTANTIATE_TEST_SUITE_P(WithoutRelease, ContextEnd, testing::Values("unload", "exit"), CaseName());

} // namespace
} // namespace zirir::test
