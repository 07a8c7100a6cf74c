// Files for tests: a temporary directory that goes away with its contents, and whole-file reads.
#pragma once

#include <filesystem>
#include <string>

namespace zirir::test {

// A fresh empty directory, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The file's bytes as they are; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);

} // namespace zirir::test
