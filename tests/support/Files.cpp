// Temporary directories and whole-file reads.
#include "Files.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace zirir::test {

TempDir::TempDir()
{
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The counter keeps names distinct within the process even if the random number repeats.
        auto candidate = base / ("zirir-test-" + std::to_string(entropy()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
        // False means the name is taken, so another is tried; other failures throw at once.
        if (std::filesystem::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir()
{
    // Without it, remove_all could throw out of the destructor and end the process.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string ReadFileBytes(const std::filesystem::path& path)
{
    // Binary mode keeps CR LF pairs; a failed open yields no characters.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace zirir::test
