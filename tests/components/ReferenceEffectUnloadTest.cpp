// The library hosting the reference effect in a host's process, unloaded without a release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "EffectModule.h"
#include "Files.h"
#include "NamedCases.h"
#include "Scenario.h"
#include "System.h"

namespace zirir::test {
namespace {

const std::string kDetach = "<Orvandel> DllMain, DLL_PROCESS_DETACH";

// What the host saw, one "key value" line each, in a file of the test's: standard output carries
// the library's own texts.
class Report {
public:
    explicit Report(const std::string& path) : m_out(path) {}
    template <typename T> void Line(const std::string& key, const T& value)
    {
        m_out << key << ' ' << value << std::endl;
    }

private:
    std::ofstream m_out;
};

// The dump files the library said it created. Under Wine drive C is the prefix's, shared by every
// test, so they are removed again; on Linux they are in the test's own working directory.
std::vector<std::string> CreatedDumps(const std::string& output)
{
    static const std::regex pattern(
        R"(Created a WAVE file at (c:\\KORVDll_dump\\[^ ]+?\.(in|out)))");
    std::vector<std::string> paths;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), pattern);
         it != std::sregex_iterator(); ++it)
        paths.push_back((*it)[1].str());
    return paths;
}

std::map<std::string, std::string> ReadReport(const std::filesystem::path& path)
{
    std::map<std::string, std::string> values;
    std::istringstream in(ReadFileBytes(path));
    std::string key;
    std::string value;
    while (in >> key >> value)
        values[key] = value;
    return values;
}

// A host as the pipeline's is: COM on its thread, the effect's module loaded and its class made
// available in-process, the library loaded by path, one initialisation and a few blocks. It then
// ends without ZirirSstPreProcRelease, in the order args[0] names.
//   free-first:   FreeLibrary on the library, then CoUninitialize
//   uninit-first: CoUninitialize, then FreeLibrary on the library
//   exit:         CoUninitialize, then the process ends with the library loaded
//   effect-gone:  CoUninitialize, the effect's module unloaded (as Windows' CoUninitialize unloads
//                 a server that COM loaded itself), then the process ends with the library loaded
ZIRIR_SCENARIO(HostEndsWithoutRelease)
{
    const std::string order = args.at(0);
    Report report(args.at(1));
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        std::exit(2);

    auto* effect = new EffectModule;
    IClassFactory* pFactory = nullptr;
    if (FAILED(effect->GetClassObject(CLSID_TeppApo, IID_IClassFactory,
                                      reinterpret_cast<void**>(&pFactory))))
        std::exit(3);
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_TeppApo, pFactory, CLSCTX_INPROC_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie)))
        std::exit(4);
    pFactory->Release();

    auto* library = new Library(ModulePath("ZirirSstPreProc"));
    PreProcExports preProc(*library);
    void* instance = nullptr;
    report.Line("initialize", preProc.Initialize(&instance));

    // A positive click on every microphone, then silence: the host must get a positive click back.
    std::vector<int32_t> block(kPreProcFramesPerBlock * kPreProcInputChannels, 0);
    for (unsigned m = 0; m < kPreProcInputChannels; ++m)
        block[m] = 1 << 30;
    int32_t unused = 0;
    const PreProcIoRecord record = {&unused, &unused, block.data()};
    int16_t output[kPreProcFramesPerBlock] = {};
    int failed = 0;
    for (int n = 0; n < 3; ++n) {
        failed += preProc.Process(nullptr, &record, output);
        if (n == 0)
            report.Line("click", output[0]);
        block[0] = block[1] = block[2] = block[3] = 0;
    }
    report.Line("failedBlocks", failed);

    // The class was only needed for the creation.
    CoRevokeClassObject(cookie);
    report.Line("effectInUseBefore", effect->CanUnloadNow() == S_FALSE);
    // A fault in the library's detach must show as the child's exit code on both builds.
    EndTheProcessOnAccessViolation();
    if (order == "free-first") {
        library->Unload();
        report.Line("effectInUseAfter", effect->CanUnloadNow() == S_FALSE);
        CoUninitialize();
    } else if (order == "uninit-first") {
        CoUninitialize();
        library->Unload();
        report.Line("effectInUseAfter", effect->CanUnloadNow() == S_FALSE);
    } else if (order == "exit") {
        CoUninitialize();
    } else if (order == "effect-gone") {
        CoUninitialize();
        effect->library.Unload();
        report.Line("effectModuleLoaded", ModuleLoaded(ModulePath("ZirirReferenceEffect")));
    }
    report.Line("end", order);
    std::exit(0);
}

struct UnloadCase {
    const char* name;
    const char* order;
    bool captureDevice;
};
ZIRIR_NAMED_CASE(UnloadCase, name)

class UnloadWithoutRelease : public testing::TestWithParam<UnloadCase> {};

TEST_P(UnloadWithoutRelease, UnloadsCleanlyAndReleasesTheEffect)
{
    const UnloadCase& c = GetParam();
    TempDir dir;
    const auto reportPath = dir.Path() / "report";
    ChildOptions options;
    options.args = {c.order, reportPath.string()};
    // Drive C of the Linux build is the working directory: the dump files land here.
    options.workingDirectory = dir.Path().string();
    // A default capture device that captures nothing; the effect then holds the endpoint's
    // property store as well.
    if (c.captureDevice &&
        !GiveSoundConfiguration("pcm.!default { type null }\n", dir.Path(), options))
        GTEST_SKIP() << "run with ALSA_CONFIG_PATH naming a configuration with a default PCM";
#ifdef __SANITIZE_ADDRESS__
    // A context the host never released stays behind when the library goes: lost on purpose.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.environment.emplace_back(
        "ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0");
#endif
    const ScenarioResult result = RunScenario("HostEndsWithoutRelease", options);
    const auto report = ReadReport(reportPath);
    const std::vector<std::string> dumps = CreatedDumps(result.output);
    RemoveFromSharedDriveC(dumps);

    EXPECT_EQ(result.exitCode, 0);
    ASSERT_EQ(report.count("end"), 1u) << "the host did not reach its end";
    EXPECT_EQ(report.at("initialize"), "0");
    EXPECT_EQ(report.at("failedBlocks"), "0");
    // 0.5 full scale through the high-pass: about 0.49, as a positive sample.
    EXPECT_GT(std::stoi(report.at("click")), 15000);
    EXPECT_EQ(report.at("effectInUseBefore"), "1");
    if (report.count("effectInUseAfter") != 0) {
        EXPECT_EQ(report.at("effectInUseAfter"), "0") << "unloading the library released it";
    }
    if (report.count("effectModuleLoaded") != 0) {
        EXPECT_EQ(report.at("effectModuleLoaded"), "0") << "the effect's module is really gone";
    }
    if (c.captureDevice) {
        EXPECT_NE(result.output.find("Able to get default device"), std::string::npos)
            << "the effect was handed an endpoint store; the library said:\n"
            << result.output;
    }
    EXPECT_EQ(dumps.size(), 2u) << result.output;
    EXPECT_EQ(std::count(result.debugTexts.begin(), result.debugTexts.end(), kDetach), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, UnloadWithoutRelease,
    testing::Values(UnloadCase{"FreedBeforeCoUninitialize", "free-first", false},
                    UnloadCase{"FreedAfterCoUninitialize", "uninit-first", false},
                    UnloadCase{"ProcessEndsWithTheLibraryLoaded", "exit", false},
                    UnloadCase{"FreedBeforeCoUninitializeWithDevice", "free-first", true},
                    UnloadCase{"FreedAfterCoUninitializeWithDevice", "uninit-first", true},
                    UnloadCase{"ProcessEndsWithTheLibraryLoadedWithDevice", "exit", true}),
    CaseName());

// Windows' CoUninitialize unloads the in-process servers COM loaded itself, whatever they answer
// to DllCanUnloadNow; a host that then ends without freeing the library must not have the library
// release an effect whose code is gone: at process end it releases nothing.
INSTANTIATE_TEST_SUITE_P(EffectModuleGone, UnloadWithoutRelease,
                         testing::Values(UnloadCase{"ProcessEndsAfterTheEffectModuleWentAway",
                                                    "effect-gone", false}),
                         CaseName());

} // namespace
} // namespace zirir::test
