// Records the debugger-channel texts of this process, in order, as UTF-8.
#pragma once

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SystemIo.h"

namespace zirir::test {

// One recorder per process: on Linux the platform's listener, on Windows a vectored exception
// handler for the two debug-print exceptions.
//
// A module's thread notifications (its "DLL_THREAD_" texts) are kept only for the test's own
// threads: the one that started the recording and those started with RecordedThread. Every
// process also runs threads that no test starts or waits for, at any time: the system's
// (thread-pool workers, Wine's audio and console threads) and GoogleTest's (on Windows a watcher
// for each thread that reaches its per-thread state), and the loader reports them all.
class DebugRecorder {
public:
    static DebugRecorder& Instance();

    // Starts recording, and makes the calling thread one of the test's own.
    void Start();
    void Stop();
    void Clear();
    std::vector<std::string> Texts() const;

    // Also appends every text to this file with plain system writes, so that texts that arrive
    // during exit() (the detach text) reach a parent process.
    void StreamTo(const std::string& path);

    // Also hands every text, with the thread that wrote it, to `observer` as it is recorded, in
    // the order of the record and whoever's thread it is (null: none). It may run during exit().
    using Observer = void (*)(const ThreadKey& thread, const std::string& text);
    void Observe(Observer observer);

    void Add(std::string text); // called from the channel hook, on any thread

    // Makes the calling thread one of the test's own. Its attach notification has arrived by
    // then on Windows, which is why a recording is sorted when it is read.
    void AdoptThisThread();

private:
    DebugRecorder() = default;
};

// Reads a file that StreamTo wrote, as Texts() reads the recording.
std::vector<std::string> ReadRecordFile(const std::string& path);

// A thread of the test's own, whose thread notifications the recording keeps.
template <typename Body> std::thread RecordedThread(Body&& body)
{
    return std::thread([body = std::forward<Body>(body)]() mutable {
        DebugRecorder::Instance().AdoptThisThread();
        body();
    });
}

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
