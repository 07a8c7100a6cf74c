// The platform-neutral part of the recorder: the record and its file format.
#include "DebugRecorder.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>

#include "SystemIo.h"

namespace zirir::test {

namespace {

// Never destroyed: on Windows the program's static objects are destroyed before the modules'
// process detach, whose text still has to be recorded.
struct Record {
    std::mutex mutex;
    std::vector<std::string> texts;
    int stream = -1;
};

Record& State()
{
    static Record* record = new Record;
    return *record;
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
    State().texts.clear();
}

std::vector<std::string> DebugRecorder::Texts() const
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().texts;
}

void DebugRecorder::StreamTo(const std::string& path)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().stream = OpenForAppend(path);
}

// Each record: a 4-byte little-endian length, then the UTF-8 bytes.
void DebugRecorder::Add(std::string text)
{
    Record& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.stream >= 0) {
        std::string record(4, '\0');
        const uint32_t size = static_cast<uint32_t>(text.size());
        for (int i = 0; i < 4; ++i)
            record[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        record += text;
        WriteAll(state.stream, record);
    }
    state.texts.push_back(std::move(text));
}

std::vector<std::string> ReadRecordFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> texts;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i)
            size |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        at += 4;
        texts.push_back(bytes.substr(at, size));
        at += size;
    }
    return texts;
}

} // namespace zirir::test
