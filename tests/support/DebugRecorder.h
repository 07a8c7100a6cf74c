// Records the debugger-channel texts of this process, in order, as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace zirir::test {

// One recorder per process: on Linux the platform's listener, on Windows a vectored exception
// handler for the two debug-print exceptions.
class DebugRecorder {
public:
    static DebugRecorder& Instance();

    void Start();
    void Stop();
    void Clear();
    std::vector<std::string> Texts() const;

    // Also appends every text to this file with plain system writes, so that texts that arrive
    // during exit() (the detach text) reach a parent process.
    void StreamTo(const std::string& path);

    void Add(std::string text); // called from the channel hook, on any thread

private:
    DebugRecorder() = default;
};

// Reads a file that StreamTo wrote.
std::vector<std::string> ReadRecordFile(const std::string& path);

// RAII: records for the lifetime of a test.
class ScopedRecording {
public:
    ScopedRecording()
    {
        DebugRecorder::Instance().Clear();
        DebugRecorder::Instance().Start();
    }
    ~ScopedRecording() { DebugRecorder::Instance().Stop(); }
    std::vector<std::string> Texts() const { return DebugRecorder::Instance().Texts(); }
    void Clear() { DebugRecorder::Instance().Clear(); }
};

} // namespace zirir::test
