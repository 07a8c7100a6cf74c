// The platform-neutral part of the recorder: the record, which threads are the test's own, and
// the file format.
#include "DebugRecorder.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "SystemIo.h"

namespace zirir::test {

namespace {

struct Entry {
    ThreadKey thread;
    std::string text;
};

// What a recording holds, and the test's own threads.
struct Log {
    std::vector<Entry> entries;
    std::set<ThreadKey> ownThreads;

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const Entry& entry : entries)
            if (entry.text.find("DllMain, DLL_THREAD_") == std::string::npos ||
                ownThreads.count(entry.thread) != 0)
                texts.push_back(entry.text);
        return texts;
    }
};

// Never destroyed: on Windows the program's static objects are destroyed before the modules'
// process detach, whose text still has to be recorded.
struct Record {
    std::mutex mutex;
    Log log;
    int stream = -1;
    DebugRecorder::Observer observer = nullptr;
};

Record& State()
{
    static Record* record = new Record;
    return *record;
}

// Each record of the file: a 4-byte little-endian length, the writing thread's key (two 8-byte
// little-endian numbers), then the UTF-8 bytes; the length kAdoption marks the thread as the
// test's own and has no bytes.
constexpr uint32_t kAdoption = 0xFFFFFFFF;

void PutNumber(std::string& bytes, uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t GetNumber(const std::string& bytes, size_t at, int size)
{
    uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

void Stream(const Record& state, uint32_t size, const ThreadKey& thread, const std::string& text)
{
    if (state.stream < 0)
        return;
    std::string record;
    PutNumber(record, size, 4);
    PutNumber(record, thread.id, 8);
    PutNumber(record, thread.started, 8);
    WriteAll(state.stream, record + text);
}

} // namespace

DebugRecorder& DebugRecorder::Instance()
{
    static DebugRecorder recorder;
    return recorder;
}

void DebugRecorder::Clear()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().log.entries.clear();
}

std::vector<std::string> DebugRecorder::Texts() const
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().log.Texts();
}

void DebugRecorder::StreamTo(const std::string& path)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().stream = OpenForAppend(path);
}

void DebugRecorder::Observe(Observer observer)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().observer = observer;
}

void DebugRecorder::Add(std::string text)
{
    const ThreadKey thread = CurrentThreadKey();
    Record& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    Stream(state, static_cast<uint32_t>(text.size()), thread, text);
    if (state.observer != nullptr)
        state.observer(thread, text);
    state.log.entries.push_back({thread, std::move(text)});
}

void DebugRecorder::AdoptThisThread()
{
    const ThreadKey thread = CurrentThreadKey();
    Record& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    Stream(state, kAdoption, thread, {});
    state.log.ownThreads.insert(thread);
}

std::vector<std::string> ReadRecordFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Log log;
    constexpr size_t kHeader = 4 + 8 + 8;
    size_t at = 0;
    while (at + kHeader <= bytes.size()) {
        const auto size = static_cast<uint32_t>(GetNumber(bytes, at, 4));
        const ThreadKey thread{GetNumber(bytes, at + 4, 8), GetNumber(bytes, at + 12, 8)};
        at += kHeader;
        if (size == kAdoption) {
            log.ownThreads.insert(thread);
            continue;
        }
        log.entries.push_back({thread, bytes.substr(at, size)});
        at += size;
    }
    return log.Texts();
}

} // namespace zirir::test
