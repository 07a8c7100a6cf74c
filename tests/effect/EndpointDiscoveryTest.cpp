// Endpoint discovery with and without a capture device, and without COM, each in a process of its
// own: the sound system reads its configuration once per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Files.h"
#include "NamedCases.h"
#include "Platform.h"
#include "Scenario.h"
#include "System.h"
#include "effect/EndpointDiscovery.h"

namespace zirir::test {
namespace {

const char* SetOrNull(const void* pointer)
{
    return pointer != nullptr ? "set" : "null";
}

// Runs both discovery operations as initialisation does, then reports what they handed over on
// standard output after their own texts.
ZIRIR_SCENARIO(DiscoverEndpoints)
{
    const bool withCom = args.at(0) == "com";
    if (withCom && FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        std::exit(3);

    // Whatever the slot held before, the device is null unless one is found.
    IMMDevice* device = reinterpret_cast<IMMDevice*>(static_cast<uintptr_t>(0xDEADBEEF));
    IPropertyStore* props = nullptr;
    PickMMDevice(&device, &props);
    IMMDeviceCollection* collection = nullptr;
    IMMDeviceEnumerator* enumerator = CollectMMDevices(&collection);

    UINT count = 0;
    if (collection != nullptr)
        collection->GetCount(&count);
    std::printf("device %s\nstore %s\nenumerator %s\ncollection %s %u\n", SetOrNull(device),
                SetOrNull(props), SetOrNull(enumerator), SetOrNull(collection), count);
    for (IUnknown* object : {static_cast<IUnknown*>(collection), static_cast<IUnknown*>(enumerator),
                             static_cast<IUnknown*>(props), static_cast<IUnknown*>(device)}) {
        if (object != nullptr)
            object->Release();
    }
    if (withCom)
        CoUninitialize();
    std::fflush(stdout);
}

// Standard output's line ends, as this build writes them.
std::string Lines(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += kStdoutLineEnd;
        else
            out += c;
    }
    return out;
}

const std::string kWithDevice = "ZIRIR_SST_API, PickMMDevice \n"
                                "ZIRIR_SST_API, Able to get default device for role\n"
                                "device set\n"
                                "store set\n"
                                "enumerator set\n"
                                "collection set 1\n";
const std::string kWithoutDevice =
    "ZIRIR_SST_API, PickMMDevice \n"
    "ZIRIR_SST_API, Unable to get default device for role 0: 80070490\n"
    "device null\n"
    "store null\n"
    "enumerator set\n"
    "collection set 0\n";

// Gives the child the sound configuration, which replaces the whole of the sound system's own.
bool ConfigureSound(const std::filesystem::path& dir, const std::string& configuration,
                    ChildOptions& options, std::string& reason)
{
    if (MachineHasSoundCards()) {
        reason = "the machine's sound cards would add endpoints";
        return false;
    }
    // Under Wine ctest starts a run of each case with that case's configuration (see
    // CMakeLists.txt); the others skip it.
    if (!GiveSoundConfiguration(configuration, dir, options)) {
        reason = "runs in the ctest entry that configures this machine";
        return false;
    }
    return true;
}

struct DiscoveryCase {
    const char* name;
    const char* soundConfiguration; // the same as in sound/<name>.conf
    std::string expected;
};

ZIRIR_NAMED_CASE(DiscoveryCase, name)

class Discovery : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(Discovery, HandsOverWhatItFoundAndSaysSo)
{
    TempDir dir;
    ChildOptions options;
    options.args = {"com"};
    options.record = false;
    std::string reason;
    if (!ConfigureSound(dir.Path(), GetParam().soundConfiguration, options, reason))
        GTEST_SKIP() << reason;
    const ScenarioResult result = RunScenario("DiscoverEndpoints", options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, Lines(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Machines, Discovery,
    testing::Values(DiscoveryCase{"WithCaptureDevice", "pcm.!default { type null }\n", kWithDevice},
                    DiscoveryCase{"WithoutCaptureDevice", "pcm.other { type null }\n",
                                  kWithoutDevice}),
    CaseName());

// Without COM on the thread neither enumerator exists; the failure is printed as eight lower-case
// hexadecimal digits.
TEST(DiscoveryWithoutCom, FindsNothingAndSaysWhy)
{
    ChildOptions options;
    options.args = {"nocom"};
    options.record = false;
    const ScenarioResult result = RunScenario("DiscoverEndpoints", options);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              Lines("ZIRIR_SST_API, PickMMDevice \n"
                    "ZIRIR_SST_API, Unable to instantiate device enumerator: 800401f0\n"
                    "device null\n"
                    "store null\n"
                    "enumerator null\n"
                    "collection null 0\n"));
}

} // namespace
} // namespace zirir::test
