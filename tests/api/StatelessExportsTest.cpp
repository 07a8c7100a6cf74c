// The five stateless exports: result and exact debugger text, before initialisation and after
// release.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>

#include "DebugRecorder.h"
#include "Library.h"
#include "NamedCases.h"

namespace zirir::test {
namespace {

// Checks the library's exports through their return values, the memory they touch and the exact
// debugger texts they write. A table drives the five stateless exports through one parameterised
// test, and separate tests cover GetSize's output and the context exports Process, Release and
// Initialize when no effect exists. Each test loads the library through its own LoadedPreProc, and
// a ScopedRecording collects the texts written while it is in scope.
struct StatelessCase {
    const char* name;
    std::function<int32_t(const PreProcExports&)> call;
    int32_t result;
    const char* text;
};

// Texts are compared whole, so the space and newline that end some of them count.
const StatelessCase kCases[] = {
    {"ApiVersion", [](const PreProcExports& e) { return e.ApiVersion(); }, 1,
     "ZirirSstPreProcApiVersion"},
    {"GetVersion", [](const PreProcExports& e) { return e.GetVersion(); }, 1,
     "ZirirSstPreProcGetVersion"},
    {"GetSize",
     [](const PreProcExports& e) {
         int32_t size = 77;
         // The first argument is a made-up address, so the case holds only while the export does
         // not dereference it.
         return e.GetSize(reinterpret_cast<void*>(0x1234), &size);
     },
     0, "ZirirSstPreProcGetSize \n"},
    {"SetConfig",
     [](const PreProcExports& e) {
         int config = 5;
         return e.SetConfig(reinterpret_cast<void*>(0x1234), &config);
     },
     0, "ZirirSstPreProcSetConfig \n"},
    {"GetConfig",
     [](const PreProcExports& e) {
         unsigned char config[64];
         // A known pattern in every byte makes nearly any write show up in the loop below.
         std::memset(config, 0xA5, sizeof config);
         const int32_t result = e.GetConfig(nullptr, config);
         for (unsigned char byte : config)
             EXPECT_EQ(byte, 0xA5) << "GetConfig wrote into the host's memory";
         return result;
     },
     0, "ZirirSstPreProcGetConfig \n"},
};

ZIRIR_NAMED_CASE(StatelessCase, name)

class StatelessExports : public testing::TestWithParam<StatelessCase> {
protected:
    LoadedPreProc preProc;
};

TEST_P(StatelessExports, ResultAndOneExactText)
{
    const StatelessCase& c = GetParam();
    // One body serves both phases: the Release that ends the first pass puts the second one after
    // release.
    for (const char* phase : {"before initialisation", "after release"}) {
        SCOPED_TRACE(phase);
        ScopedRecording recording;
        EXPECT_EQ(c.call(preProc.exports), c.result);
        // Read before Release is called, because Release writes a text of its own that would break
        // the comparison.
        EXPECT_EQ(recording.Texts(), std::vector<std::string>{c.text});
        preProc.exports.Release(nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StatelessExports, testing::ValuesIn(kCases), CaseName());

TEST(GetSize, WritesExactlyFourZeroBytes)
{
    LoadedPreProc preProc;
    unsigned char memory[12];
    std::memset(memory, 0xCD, sizeof memory);
    // Aims at the middle of the buffer, so that a write running past the four bytes on either side
    // changes a 0xCD. The pattern is also non-zero, which proves the zeros were written.
    EXPECT_EQ(preProc.exports.GetSize(nullptr, reinterpret_cast<int32_t*>(memory + 4)), 0);
    const unsigned char expected[12] = {0xCD, 0xCD, 0xCD, 0xCD, 0, 0, 0, 0, 0xCD, 0xCD, 0xCD, 0xCD};
    EXPECT_EQ(0, std::memcmp(memory, expected, sizeof memory));
}

TEST(GetSize, SkipsANullAddress)
{
    LoadedPreProc preProc;
    ScopedRecording recording;
    EXPECT_EQ(preProc.exports.GetSize(nullptr, nullptr), 0);
    EXPECT_EQ(recording.Texts(), std::vector<std::string>{"ZirirSstPreProcGetSize \n"});
}

// The refusal is the result 1. The output starts at 0x2BAD rather than 0, so silence written into
// it would be noticed as well as copied samples.
TEST(ContextExports, ProcessBeforeInitializeIsRefusedAndLeavesTheOutputAlone)
{
    LoadedPreProc preProc;
    std::vector<int32_t> block(3200, 1000);
    int marker = 0;
    const PreProcIoRecord io{&marker, &marker, block.data()};
    std::vector<int16_t> output(800, 0x2BAD);
    ScopedRecording recording;
    EXPECT_EQ(preProc.exports.Process(nullptr, &io, output.data()), 1);
    EXPECT_EQ(output, std::vector<int16_t>(800, 0x2BAD));
    EXPECT_EQ(recording.Texts(), std::vector<std::string>{"ZirirSstPreProcProcess \n"});
}

TEST(ContextExports, ReleaseTwiceReturnsZeroTwice)
{
    LoadedPreProc preProc;
    ScopedRecording recording;
    EXPECT_EQ(preProc.exports.Release(nullptr), 0);
    EXPECT_EQ(preProc.exports.Release(nullptr), 0);
    EXPECT_EQ(recording.Texts(),
              (std::vector<std::string>{"ZirirSstPreProcRelease", "ZirirSstPreProcRelease"}));
}

// This thread has no COM, so the effect cannot be created: the call fails after its first texts.
TEST(ContextExports, InitializeNeverWritesTheSlot)
{
    // Loaded once for both cases and the null call after them, so each case ends with Release to
    // start the next from the same state.
    LoadedPreProc preProc;
    struct SlotCase {
        const char* name;
        void* value;
        // Whether the second text, about a NULL instance, is expected; it depends on the value in
        // the slot.
        bool nullText;
    };
    const SlotCase cases[] = {{"slot holds null", nullptr, true},
                              {"slot holds a value", reinterpret_cast<void*>(0x5150), false}};
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        void* slot = c.value;
        ScopedRecording recording;
        EXPECT_EQ(preProc.exports.Initialize(&slot), 1);
        EXPECT_EQ(slot, c.value);
        const auto texts = recording.Texts();
        // Stops the test before texts[0] is read from an empty list, and asks for two texts where
        // the second is expected.
        ASSERT_GE(texts.size(), c.nullText ? 2u : 1u);
        EXPECT_EQ(texts[0], "ZirirSstPreProcInitialize \n");
        // Compares two truths, so the case with a value in its slot also fails if the NULL text
        // does appear.
        EXPECT_EQ(texts.size() > 1 &&
                      texts[1] ==
                          "ZirirSstPreProcInitialize, NULL instance, so we create by ourselves \n",
                  c.nullText);
        preProc.exports.Release(nullptr);
    }
    ScopedRecording recording;
    // A null address for the slot itself is treated like a slot that holds null: the same text,
    // and the same result of 1.
    EXPECT_EQ(preProc.exports.Initialize(nullptr), 1);
    const auto texts = recording.Texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[1], "ZirirSstPreProcInitialize, NULL instance, so we create by ourselves \n");
}

} // namespace
} // namespace zirir::test
