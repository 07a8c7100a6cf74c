// The library's non-raising allocations made to fail one at a time. Linux only: there they
// resolve to the replacements this executable exports, while a Windows DLL keeps its own runtime's.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "ContextFixture.h"
#include "Files.h"
#include "Scenario.h"
#include "ScopedCom.h"

namespace zirir::test {
namespace {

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

} // namespace
} // namespace zirir::test
