// A live capture whose output can take no more (Linux: a file-size limit, as a full disk meets the
// process): it stops there and keeps what reached the file, as for a lost device.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <regex>

#include "CaptureSupport.h"
#include "ChildProcess.h"

namespace zirir::test {
namespace {

class CaptureOutputFull : public CaptureRun, public testing::WithParamInterface<const char*> {};

TEST_P(CaptureOutputFull, KeepsWhatReachedTheFile)
{
    const PreparedDevice& device = Prepared("prepared_1x32_16k");
    const std::filesystem::path out = m_dir.Path() / (std::string("out.") + GetParam());
    TempDir logs;
    ChildOptions options;
    options.workingDirectory = m_dir.Path().string();
    // Room for about a second of output (and less of the dumps, whose writes fail first).
    options.fileSizeLimit = 32 * 1024;
    Child child =
        StartChild({HostProgram().string(), "capture", "--effect", CopyEffectModule().string(),
                    "--device", "prepared_1x32_16k", "--duration", "10", out.string()},
                   options, logs.Path() / "stdout", logs.Path() / "stderr");
    const ChildEnd end = WaitChild(child);
    const std::string errors = ReadFileBytes(logs.Path() / "stderr");

    ASSERT_TRUE(end.exited) << "signal " << end.code << "\n" << errors;
    EXPECT_EQ(end.code, 1) << errors;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        errors, match,
        std::regex("zirir-host: error: '" +
                   std::regex_replace(out.string(), std::regex("[.]"), "[.]") +
                   R"(' could take no more at block \d+ \(File too large\), and the capture )"
                   R"(stopped there; the (\d+) frames \([0-9.]+ s\) written before it are in it)")))
        << errors;
    const sf_count_t kept = std::stoll(match[1]);
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 16000 * 2);

    // The file says what it holds, and holds the first frames of the capture.
    SF_INFO info{};
    SNDFILE* file = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples(static_cast<size_t>(kept) + 4096);
    sf_count_t read = 0;
    for (sf_count_t n; (n = sf_readf_short(file, samples.data() + read, 4096)) > 0;)
        read += n;
    sf_close(file);
    EXPECT_EQ(info.frames, kept);
    ASSERT_EQ(read, kept);
    const std::vector<int32_t> captured = device.Samples();
    for (sf_count_t f = 0; f < kept; ++f)
        ASSERT_EQ(samples[static_cast<size_t>(f)], ExpectedOutput(captured[static_cast<size_t>(f)]))
            << "frame " << f;
}

INSTANTIATE_TEST_SUITE_P(Outputs, CaptureOutputFull, testing::Values("wav", "flac"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
} // namespace zirir::test
