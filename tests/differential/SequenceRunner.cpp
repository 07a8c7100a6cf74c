// differential_sequence: runs a call sequence against the library, loaded by path, with fake
// effects of the library's class, and writes a transcript of everything a host and an effect can
// observe. Built for both targets; differential_compare runs it under Wine and natively.
//
//   differential_sequence --transcript FILE (--seed N | --steps FILE)
//   differential_sequence --print-steps --seed N
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DebugRecorder.h"
#include "DumpDirectory.h"
#include "FakeEffect.h"
#include "Files.h"
#include "HResult.h"
#include "Library.h"
#include "ScopedCom.h"
#include "Sequence.h"
#include "SleepSpy.h"
#include "SystemIo.h"
#include "TestEffect.h"
#include "Text.h"

namespace zirir::differential {

using namespace zirir::test;

namespace {

// ---- The transcript ------------------------------------------------------------------------

// Lines go out with plain system writes, so that the texts of the process's end reach the file.
// Debugger texts wait until the end of their step, when every thread of the sequence has its
// name (a thread's attach text comes before its own code runs); at the end they go at once.
class Transcript {
public:
    // Has to come before the first line or text is written, since the descriptor starts as -1. A
    // negative result becomes an exception, which ends the program with a message rather than with
    // a run that leaves no transcript.
    void Open(const std::string& path)
    {
        m_file = OpenForAppend(path);
        if (m_file < 0)
            throw std::runtime_error("cannot write the transcript " + path);
    }

    void Line(const std::string& line)
    {
        // The lock keeps lines of different threads from mixing. The line end is joined to the
        // text first, so both go out in one WriteAll.
        std::lock_guard<std::mutex> lock(m_mutex);
        WriteAll(m_file, line + "\n");
    }

    void NameThread(const ThreadKey& thread, std::string name)
    {
        // A worker names itself from its own thread while the main thread may be flushing, hence
        // the lock. Assigning instead of inserting means that a key which turns up a second time
        // takes the newest name.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_names[thread] = std::move(name);
    }

    void DebugText(const ThreadKey& thread, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The text is queued even in immediate mode and flushed right after, so that both modes
        // format it in the same place and keep the order of arrival.
        m_pending.emplace_back(thread, text);
        if (m_immediate)
            FlushLocked();
    }
    void Flush()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        FlushLocked();
    }
    void FromNowOnAtOnce()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // What is still queued goes out under the same lock that changes the mode, so no earlier
        // text is stranded or overtaken by a later one.
        FlushLocked();
        m_immediate = true;
    }

private:
    // A thread the sequence did not start (an effect's own, the system's) is "other".
    void FlushLocked()
    {
        // The name is looked up here and not when the text arrived. A worker's attach text, queued
        // before its NameThread call, thus still comes out under the worker's name.
        for (const auto& [thread, text] : m_pending) {
            const auto name = m_names.find(thread);
            WriteAll(m_file, kDebuggerTextTag +
                                 (name == m_names.end() ? std::string("other") : name->second) +
                                 " " + Quoted(text) + "\n");
        }
        m_pending.clear();
    }

    // Guards the names, the queue, the mode and the writes themselves; FlushLocked expects its
    // caller to hold it.
    std::mutex m_mutex;
    int m_file = -1;
    std::map<ThreadKey, std::string> m_names;
    std::vector<std::pair<ThreadKey, std::string>> m_pending;
    bool m_immediate = false;
};

// Never destroyed: the recorder hands it texts while the process ends.
Transcript& Out()
{
    static Transcript* transcript = new Transcript;
    return *transcript;
}

void OnDebugText(const ThreadKey& thread, const std::string& text)
{
    Out().DebugText(thread, text);
}

// Two lower-case digits a byte, in memory order and not as a number: a little-endian 32-bit 1
// reads "01000000".
std::string HexBytes(const void* data, size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// ---- The host's threads --------------------------------------------------------------------

// A thread of the host that runs the calls it is handed, one at a time, in its own apartment
// (or none) from its start on.
class Worker {
public:
    Worker(std::string name, std::string com) : m_name(std::move(name)), m_com(std::move(com))
    {
        // Started in the constructor's body, when the other members are already built, because
        // Loop reads the name, the apartment and the mutex at once.
        m_thread = std::thread([this] { Loop(); });
    }
    // Sets the flag under the lock, so that Loop cannot miss it between testing its condition and
    // going to sleep. The join means the thread has ended, and its ScopedCom is gone, when the
    // destructor returns.
    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // Blocks until Loop has run the task and cleared the pointer. That is why a plain pointer to
    // the caller's function is enough, and why the task may capture the caller's locals by
    // reference. One caller at a time: a second would overwrite m_task.
    void Run(const std::function<void()>& task)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_task = &task;
        m_changed.notify_all();
        // The same condition variable carries both directions, task handed over and task done, so
        // each side waits with its own condition.
        m_changed.wait(lock, [&] { return m_task == nullptr; });
    }

private:
    void Loop()
    {
        // Comes before any task is taken, and Run returns only after its task, so the name is
        // known by the time the step's debugger texts are flushed.
        Out().NameThread(CurrentThreadKey(), m_name);
        // Created and destroyed on this thread, as an apartment belongs to the thread that entered
        // it. Declared before the lock, it is destroyed after the mutex has been released.
        std::unique_ptr<ScopedCom> com;
        if (m_com != "none")
            com = std::make_unique<ScopedCom>(m_com == "sta" ? COINIT_APARTMENTTHREADED
                                                             : COINIT_MULTITHREADED);
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stop || m_task != nullptr; });
            // A waiting task is looked at before the stop flag, so one already handed over is
            // still run.
            if (m_task != nullptr) {
                // The task runs without the mutex, since it can be a long call into the library;
                // the pointer stays set meanwhile, which keeps Run waiting.
                lock.unlock();
                (*m_task)();
                lock.lock();
                m_task = nullptr;
                m_changed.notify_all();
            } else if (m_stop) {
                return;
            }
        }
    }

    const std::string m_name;
    const std::string m_com;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    const std::function<void()>* m_task = nullptr;
    bool m_stop = false;
    std::thread m_thread;
};

// ---- The effects ---------------------------------------------------------------------------

// Two microphones mixed with weights, so that sums pass full scale and round in every way.
const float kMixes[][2] = {{1.0f, 0.0f},   {2.0f, 0.0f},     {-1.0f, 0.0f},    {1.0f, 1.0f},
                           {1.5f, -0.75f}, {0.999f, 0.001f}, {0.99997f, 0.0f}, {1e-3f, 0.0f}};

// Reads hexadecimal through an unsigned type: "80004005" does not fit a signed 32-bit long, but as
// unsigned it does, and the cast then gives the negative HRESULT. Text that is no number throws.
HRESULT ParseResult(const std::string& text)
{
    return static_cast<HRESULT>(std::stoul(text, nullptr, 16));
}

// Applies one key of a register or behave step to a behaviour.
void ApplyBehaviour(FakeEffectBehaviour& behaviour, const std::string& key,
                    const std::string& value)
{
    if (key == "init") {
        behaviour.initializeResult = ParseResult(value);
    } else if (key == "lock") {
        behaviour.lockResult = ParseResult(value);
    } else if (key == "unlock") {
        behaviour.unlockResult = ParseResult(value);
    } else if (key == "rt") {
        behaviour.hasRT = value == "yes";
    } else if (key == "config") {
        behaviour.hasConfiguration = value == "yes";
    } else if (key == "stores") {
        // All three switches are set from the one value, so a later behave step replaces the
        // earlier choice whole. "call-keep" turns on the first two, "thread" just the third, and a
        // value not named here turns all of them off.
        behaviour.callStoresInInitialize = value == "call" || value == "call-keep";
        behaviour.keepStores = value == "keep" || value == "call-keep";
        behaviour.storeThread = value == "thread";
    } else if (key == "output") {
        // Both output settings are reset first, so nothing of an earlier choice survives. A kind
        // other than "special" or "mix" leaves the function empty.
        behaviour.writesNothing = value == "nothing";
        behaviour.output = nullptr;
        // Splits "mix:3" into the kind "mix" and k = 3. Without a colon the whole value is the
        // kind and k is 0.
        const size_t colon = value.find(':');
        const std::string kind = value.substr(0, colon);
        const uint32_t k = colon == std::string::npos
                               ? 0
                               : static_cast<uint32_t>(std::stoul(value.substr(colon + 1)));
        if (kind == "special") {
            // Consecutive samples of a stereo block take consecutive special values, with k as the
            // starting point: frame 5, channel 1 and k = 3 ask for number 14.
            behaviour.output = [k](UINT32 frame, UINT32 channel, const float*) {
                return SpecialValue(frame * 2 + channel + k);
            };
        } else if (kind == "mix") {
            // The weights are copied out here so that the function holds plain numbers. k wraps at
            // the eight rows: 11 picks row 3, which adds the two inputs at full weight.
            const float a = kMixes[k % 8][0];
            const float b = kMixes[k % 8][1];
            // Input frames are four samples wide. Frame 2, channel 1 reads in[9] with weight a and
            // in[11] with weight b: the second source is the frame's last sample for both
            // channels.
            behaviour.output = [a, b](UINT32 frame, UINT32 channel, const float* in) {
                return in[4 * frame + channel] * a + in[4 * frame + 3] * b;
            };
        }
    } else if (key == "flags") {
        // "keep" empties the optional, so no flags are forced. Otherwise base 0 lets the prefix
        // decide: "0x2" is hexadecimal and "2" decimal.
        if (value == "keep")
            behaviour.outputFlags.reset();
        else
            behaviour.outputFlags = static_cast<APO_BUFFER_FLAGS>(std::stoul(value, nullptr, 0));
    } else {
        // Register and Behave pass every argument of their step through here, so a new key for
        // those steps needs a branch above.
        throw std::invalid_argument("no effect behaviour " + key);
    }
}

// Pointers an effect is handed, named in the order it first sees them: their values change from
// run to run, what they point to and which are the same do not.
class PointerNames {
public:
    // The same address gets the same name for as long as this object lives, even if the memory
    // behind it is freed and used again. Numbering starts at p1, and the order of calls decides
    // it.
    std::string Name(uint64_t value)
    {
        if (value == 0)
            return "null";
        auto found = m_names.find(value);
        if (found == m_names.end())
            found = m_names.emplace(value, "p" + std::to_string(m_names.size() + 1)).first;
        return found->second;
    }
    std::string Name(const void* pointer)
    {
        // Widened to 64 bits so that addresses passed as arguments and pointers read out of copied
        // records share one table and can be recognised as the same.
        return Name(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)));
    }

private:
    std::map<uint64_t, std::string> m_names;
};

// One stretch of a copied record, in bytes from its start. A field marked as a pointer is read as
// 8 bytes whatever its size says, and printed by name instead of by value.
struct Field {
    const char* name;
    size_t offset;
    size_t size;
    bool pointer;
};

// The records as the effect copied them, field by field, alignment gaps included.
const Field kInitRecord[] = {
    {"cbSize", 0, 4, false},     {"clsid", 4, 16, false},         {"gap", 20, 4, false},
    {"endpoint", 24, 8, true},   {"sysfx", 32, 8, true},          {"reserved", 40, 8, true},
    {"collection", 48, 8, true}, {"ioDevice", 56, 4, false},      {"ioConnector", 60, 4, false},
    {"mode", 64, 16, false},     {"discoveryOnly", 80, 4, false}, {"gap", 84, 4, false}};
// Offsets of a 64-bit layout, where aligning the 8-byte pointers leaves the gaps. The fields cover
// 40 bytes without a hole; a changed layout needs its table changed too.
const Field kDescriptor[] = {{"Type", 0, 4, false},       {"gap", 4, 4, false},
                             {"pBuffer", 8, 8, true},     {"max", 16, 4, false},
                             {"gap", 20, 4, false},       {"pFormat", 24, 8, true},
                             {"signature", 32, 4, false}, {"gap", 36, 4, false}};
const Field kProperty[] = {{"pBuffer", 0, 8, true},
                           {"valid", 8, 4, false},
                           {"flags", 12, 4, false},
                           {"signature", 16, 4, false},
                           {"gap", 20, 4, false}};

template <size_t N>
std::string Describe(const Bytes& bytes, const Field (&fields)[N], size_t size, PointerNames& names)
{
    // A record of another size is printed as raw bytes, because the table's offsets could then
    // point past its end or at the wrong fields.
    if (bytes.size() != size)
        return "{" + HexBytes(bytes.data(), bytes.size()) + "}";
    std::string text = "{";
    for (const Field& field : fields) {
        // The text starts as "{", one character long, so the first field gets no space before it.
        // A valid count of 480 comes out as "valid=e0010000".
        text += text.size() > 1 ? " " : "";
        text += std::string(field.name) + "=";
        if (field.pointer) {
            uint64_t value = 0;
            // Copied out rather than read through a cast, as the byte buffer promises no alignment
            // for a 64-bit value.
            std::memcpy(&value, bytes.data() + field.offset, 8);
            text += names.Name(value);
        } else {
            text += HexBytes(bytes.data() + field.offset, field.size);
        }
    }
    return text + "}";
}

bool IsCount(const std::string& name)
{
    const size_t dot = name.find('.');
    // "RT.AddRef" gives "AddRef". Without a dot, find returns npos, and npos + 1 wraps to 0, so
    // the whole name is taken; a bare method name therefore works as well.
    const std::string method = name.substr(dot + 1);
    return method == "AddRef" || method == "Release";
}

// What one instance of the fake effect has seen, reported step by step.
struct SeenEffect {
    int number;
    // Not owned. The instance is reached through its FakeEffectClass, which m_classes holds on to
    // even after a revoke.
    FakeEffect* effect;
    // How many entries of the effect's call list are already in the transcript; storeCalls is the
    // same for its store calls. This relies on the lists growing at the end.
    size_t calls = 0;
    size_t storeCalls = 0;
    // The counts as last looked at. They start at zero, so an instance whose three counts are all
    // zero when first seen gets no counts line.
    LONG counts[3] = {0, 0, 0};
    PointerNames names;
};

// ---- The sequence --------------------------------------------------------------------------

struct DumpFile {
    std::string label; // "ctx2.MIC_IN"
    std::string path;  // as the library printed it
    std::string stamp; // its second, "210303_070409"
};

// The time in UTC, at a fixed width with the year first, so that comparing two stamps as text
// compares them in time: "210303_070409" sorts before "210303_070410".
std::string StampNow()
{
    const time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%y%m%d_%H%M%S", std::gmtime(&now));
    return text;
}

constexpr size_t kInputSamples = kPreProcFramesPerBlock * kPreProcInputChannels;
constexpr size_t kInputBytes = kInputSamples * sizeof(int32_t);
constexpr size_t kOutputBytes = kPreProcFramesPerBlock * sizeof(int16_t);
// Fills buffers before a call, so that bytes the library did not write can be told from those it
// did.
constexpr unsigned char kUntouched = 0xA5;
// Bytes watched on either side of the output. A multiple of 16, it leaves the output proper on the
// array's 16-byte alignment.
constexpr size_t kGuard = 64;

// Host samples at and near the extremes, and those whose conversion to float rounds (ties to
// even at 2^24 + 1 and near full scale).
const int32_t kExtremes[] = {std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::min() + 1,
                             std::numeric_limits<int32_t>::max(),
                             std::numeric_limits<int32_t>::max() - 1,
                             0,
                             1,
                             -1,
                             1 << 30,
                             -(1 << 30),
                             65536,
                             -65536,
                             32768,
                             -32768,
                             65535,
                             -65535};
// Near full scale, floats lie 128 apart. 2147483584 is halfway between 2147483520 and 2147483648
// and goes to the even one, full scale itself, while 2147483583 goes down to 2147483520. 16777217
// is likewise a tie and becomes 16777216.
const int32_t kRounding[] = {16777217,   -16777217,  16777219,    -16777219,   33554435,
                             -33554435,  2147483584, -2147483584, 2147483583,  2147483585,
                             2147483520, 2147483456, 1073741888,  -1073741888, 98304,
                             -98304,     163840,     -163840,     131071,      -131073};

// Builds a block from "kind" or "kind:k". The text alone decides the samples, so a written step
// gives the same block in every run; k seeds the random kind, sets the starting point of the
// tables and the ramp, and is 0 when left out.
std::vector<int32_t> InputBlock(const std::string& shape)
{
    std::vector<int32_t> samples(kInputSamples);
    const size_t colon = shape.find(':');
    const std::string kind = shape.substr(0, colon);
    const uint64_t k = colon == std::string::npos ? 0 : std::stoull(shape.substr(colon + 1));
    Random random(k);
    for (size_t i = 0; i < samples.size(); ++i) {
        int32_t& sample = samples[i];
        if (kind == "random") {
            // Both draws are made before the range is chosen, so each sample asks the generator
            // for the same two things wherever it lands.
            const uint32_t bits = static_cast<uint32_t>(random.Next());
            const uint32_t shape = random.Below(10);
            // Eight in ten samples span the full range. One in ten is shifted down by 11 bits, to
            // between -2^20 and 2^20 - 1, and one in ten comes from the table of extremes.
            sample = shape < 8   ? static_cast<int32_t>(bits)
                     : shape < 9 ? static_cast<int32_t>(bits) >> 11
                                 : kExtremes[bits % (sizeof kExtremes / sizeof kExtremes[0])];
        } else if (kind == "extremes") {
            // k turns the table: "extremes:3" begins with its fourth entry, one below the maximum,
            // and wraps after the fifteenth.
            sample = kExtremes[(i + k) % (sizeof kExtremes / sizeof kExtremes[0])];
        } else if (kind == "rounding") {
            sample = kRounding[(i + k) % (sizeof kRounding / sizeof kRounding[0])];
        } else if (kind == "silence") {
            sample = 0;
        } else if (kind == "full-neg") {
            sample = std::numeric_limits<int32_t>::min();
        } else if (kind == "full-pos") {
            sample = std::numeric_limits<int32_t>::max();
        } else if (kind == "ramp") {
            // Done in unsigned arithmetic, where overflow wraps by definition. Each sample is
            // 9395239 above the last, so the ramp goes round about every 457 samples.
            sample = static_cast<int32_t>(static_cast<uint32_t>(k + i * 1342177u) * 7u);
        } else {
            throw std::invalid_argument("no input " + shape);
        }
    }
    return samples;
}

// A fixed, non-null value with no object of the runner behind it, for arguments where the point is
// what the library makes of a pointer it was not given a real target for.
void* const kBogus = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5A));

// Plays the steps in order. Do picks the handler, Call moves an export onto the thread its step
// names, and the handlers put what they saw into m_facts, m_closed and m_current instead of
// writing it. AfterStep then writes everything from the main thread in one fixed order. The main
// thread waits while a worker runs, so these members need no lock.
class Runner {
public:
    explicit Runner(std::vector<Step> steps) : m_steps(std::move(steps)) {}

    [[noreturn]] void Run()
    {
        Out().NameThread(CurrentThreadKey(), "main");
        Out().Line(SequenceHeader(m_steps.size()));
        for (size_t i = 0; i < m_steps.size(); ++i) {
            const Step& step = m_steps[i];
            // Written before the step runs, so that a run which dies in the middle still shows
            // which step it was in.
            Out().Line("step " + std::to_string(i) + " " + step.Text());
            std::string skipped;
            // The library's prints are caught as text for the transcript; the reason for a skip
            // comes back through the captured variable because the return value is taken.
            const std::string output = CapturedStdout([&] { skipped = Do(step); });
            AfterStep(output, skipped);
        }
        End();
    }

private:
    // Runs a step; returns why it was skipped, or nothing when it ran.
    std::string Do(const Step& step)
    {
        const std::string& verb = step.verb;
        if (verb == "setup")
            return Setup(step);
        if (verb == "register")
            return Register(step);
        if (verb == "behave")
            return Behave(step);
        if (verb == "revoke")
            return Revoke(step);
        if (verb == "load")
            return Load();
        if (verb == "unload")
            return Unload();
        if (verb == "dumps")
            return Dumps(step);
        if (verb == "store-threads") {
            JoinStoreThreads();
            return {};
        }
        if (verb == "end-thread")
            return EndThread(step.Arg("thread"));
        // Whatever is not a step of the runner itself is taken for an export; Export throws if it
        // does not know the verb either.
        return Call(step);
    }

    std::string Setup(const Step& step)
    {
        // The main thread has one apartment for the whole run, so a second setup is skipped rather
        // than allowed to replace it.
        if (m_com)
            return "the setup comes once";
        m_com = std::make_unique<ScopedCom>(step.Arg("com") == "sta" ? COINIT_APARTMENTTHREADED
                                                                     : COINIT_MULTITHREADED);
        Note("com " + HrText(m_com->Result()));
        return {};
    }

    std::string Register(const Step& step)
    {
        FakeEffectBehaviour behaviour;
        behaviour.traceFinalReleases = true;
        for (const auto& [key, value] : step.args)
            ApplyBehaviour(behaviour, key, value);
        // m_classes owns the class for the rest of the run; m_registered holds a plain pointer
        // that Revoke can drop without touching instances still in use.
        m_classes.push_back(std::make_unique<FakeEffectClass>(behaviour));
        m_registered.push_back(m_classes.back().get());
        Note("registered " + HrText(m_classes.back()->RegisterResult()));
        return {};
    }

    // Every class, so that the change reaches whichever serves.
    std::string Behave(const Step& step)
    {
        if (m_classes.empty())
            return "no class was registered";
        for (const auto& effectClass : m_classes)
            for (const auto& [key, value] : step.args)
                ApplyBehaviour(effectClass->Behaviour(), key, value);
        return {};
    }

    std::string Revoke(const Step& step)
    {
        if (m_registered.empty())
            return "no class is registered";
        const bool oldest = step.Arg("which") == "oldest";
        FakeEffectClass* effectClass = oldest ? m_registered.front() : m_registered.back();
        // The entry leaves the registered list alone. The object stays in m_classes, where Behave,
        // JoinStoreThreads and ReportEffects still reach it.
        m_registered.erase(oldest ? m_registered.begin() : m_registered.end() - 1);
        Note("revoked " + HrText(effectClass->Revoke()));
        return {};
    }

    std::string Load()
    {
        if (m_library)
            return "the library is loaded";
        try {
            m_library = std::make_unique<Library>(ModulePath("ZirirSstPreProc"));
            m_exports = std::make_unique<PreProcExports>(*m_library);
        } catch (const std::exception& error) {
            // The exports were made from the library, so they go first. A failed load is noted as
            // a fact and not as a skip, because it is a result to compare; later calls find no
            // library and are skipped.
            m_exports.reset();
            m_library.reset();
            Note(std::string("load failed: ") + error.what());
            return {};
        }
        // Made after the load, since it needs the loaded library to watch; sleeps during the load
        // itself are not among its calls.
        m_sleeps = std::make_unique<SleepSpy>(*m_library);
        return {};
    }

    std::string Unload()
    {
        if (!m_library)
            return "the library is not loaded";
        // The host's threads and the effects' own end first: they call into the library.
        EndThreads();
        JoinStoreThreads();
        // The spy and the exports were both built on the library, so they are dropped while it is
        // still loaded.
        m_sleeps.reset();
        m_exports.reset();
        m_library->Unload();
        m_library.reset();
        // Without a release the dump files stay open until the process ends.
        m_leaked.insert(m_leaked.end(), m_current.begin(), m_current.end());
        m_current.clear();
        return {};
    }

    std::string Dumps(const Step& step)
    {
        // Removing the folder would take away files whose contents are yet to be reported.
        // m_leaked is not emptied again, so once an unload has left files open, later dumps steps
        // are skipped too.
        if (!m_current.empty() || !m_leaked.empty())
            return "dump files are open";
        const std::filesystem::path folder = LocalPath(kDumpDirectory);
        std::error_code error;
        // Clears the folder whatever the state asked for. "file" then puts a plain file in its
        // place, "present" an empty folder, and any other value leaves nothing there.
        std::filesystem::remove_all(folder, error);
        const std::string& state = step.Arg("folder");
        if (state == "file")
            std::ofstream(folder) << "a plain file\n";
        else if (state == "present")
            std::filesystem::create_directory(folder, error);
        return {};
    }

    std::string EndThread(const std::string& name)
    {
        const auto found = m_workers.find(name);
        if (found == m_workers.end())
            return "no such thread";
        // The name may be a reference to the very key erased here, as EndThreads passes it, so it
        // must not be read after this line.
        m_workers.erase(found); // its detach text comes as it ends
        return {};
    }

    void EndThreads()
    {
        // Ends the workers one by one in the order of their names, each joined before the next,
        // which keeps the order of their detach texts the same from run to run.
        while (!m_workers.empty())
            EndThread(m_workers.begin()->first);
    }

    void JoinStoreThreads()
    {
        // Goes through revoked classes as well, since their instances may still have threads
        // running.
        for (const auto& effectClass : m_classes)
            effectClass->JoinThreads();
    }

    // The eight exports, each on the thread its step names.
    std::string Call(const Step& step)
    {
        if (!m_library)
            return "the library is not loaded";
        // Without a thread the call is made on the main thread, in the apartment that Setup chose.
        const std::string thread = step.Arg("thread");
        Worker* worker = nullptr;
        // The worker is created on its first use, and that step's "com" settles its apartment. On
        // later steps for the same thread the key has no effect; a new apartment needs end-thread
        // first.
        if (!thread.empty()) {
            const std::string name = "w" + thread;
            auto found = m_workers.find(name);
            if (found == m_workers.end())
                found =
                    m_workers.emplace(name, std::make_unique<Worker>(name, step.Arg("com"))).first;
            worker = found->second.get();
        }
        std::vector<std::string> facts;
        // Filled on the worker and read here afterwards. Run does not return before the task is
        // done, so the reference stays valid.
        const std::function<void()> task = [&] { facts = Export(step); };
        if (worker != nullptr)
            worker->Run(task);
        else
            task();
        for (const std::string& fact : facts)
            Note(fact);
        return {};
    }

    void* Instance(const Step& step) const
    {
        return step.Arg("instance") == "bogus" ? kBogus : nullptr;
    }

    std::vector<std::string> Export(const Step& step)
    {
        const PreProcExports& x = *m_exports;
        const std::string& verb = step.verb;
        if (verb == "api-version")
            return {"= " + std::to_string(x.ApiVersion())};
        if (verb == "get-version")
            return {"= " + std::to_string(x.GetVersion())};
        if (verb == "get-size") {
            unsigned char storage[8];
            // All eight bytes are reported, so the transcript shows where a write landed: a 4-byte
            // value at the misaligned address changes bytes 1 to 4 and leaves the others at a5.
            std::memset(storage, kUntouched, sizeof storage);
            const std::string where = step.Arg("size");
            int32_t* size =
                where == "null"
                    ? nullptr
                    : reinterpret_cast<int32_t*>(storage + (where == "misaligned" ? 1 : 0));
            const int32_t result = x.GetSize(Instance(step), size);
            return {"= " + std::to_string(result), "size " + HexBytes(storage, sizeof storage)};
        }
        if (verb == "set-config")
            return {"= " + std::to_string(x.SetConfig(
                               Instance(step), step.Arg("config") == "bogus" ? kBogus : nullptr))};
        if (verb == "get-config") {
            unsigned char config[32];
            std::memset(config, kUntouched, sizeof config);
            const int32_t result =
                x.GetConfig(Instance(step), step.Arg("config") == "buffer" ? config : nullptr);
            return {"= " + std::to_string(result), "config " + HexBytes(config, sizeof config)};
        }
        if (verb == "init")
            return Initialise(step);
        if (verb == "process")
            return ProcessBlock(step);
        if (verb == "release") {
            const int32_t result = x.Release(Instance(step));
            // After the call, so that the sizes and hashes are those of the files as the release
            // left them.
            CloseDumps(m_current);
            return {"= " + std::to_string(result)};
        }
        throw std::invalid_argument("no step " + verb);
    }

    std::vector<std::string> Initialise(const Step& step)
    {
        // Files still open keep their names, and with them their contents, from a second
        // initialisation in the same second: the library would replace them.
        std::string newest;
        for (const auto* files : {&m_current, &m_leaked})
            for (const DumpFile& file : *files)
                newest = std::max(newest, file.stamp);
        // Waits for a second later than the newest stamp: with a file from 070409 it goes on at
        // 070410. With no open file the newest stamp is empty, which sorts before any time, so
        // there is no wait.
        while (StampNow() <= newest)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));

        // Another opener holds the names the library is about to create, for a few seconds.
        std::vector<HANDLE> held;
        std::vector<std::string> heldPaths;
        const std::string hold = step.Arg("hold", "none");
        if (hold != "none") {
            CreateDirectoryW(Wide(kDumpDirectory).c_str(), nullptr);
            // A share mode of 0 makes other opens of the file fail while the handle lives;
            // "shared" lets others read and write it.
            const DWORD share =
                step.Arg("holder") == "shared" ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
            const time_t now = std::time(nullptr);
            for (const char* stream : {"MIC_IN", "DSP_OUT"}) {
                // "mic" and "dsp" each hold one stream's names; any other value except "none"
                // holds both.
                if ((hold == "mic" && std::string(stream) != "MIC_IN") ||
                    (hold == "dsp" && std::string(stream) != "DSP_OUT"))
                    continue;
                for (const std::string& path : DumpPathsFrom(stream, now, 3)) {
                    const HANDLE file =
                        CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, share,
                                    nullptr, OPEN_ALWAYS, 0, nullptr);
                    // A name that cannot be opened is left out; the number really held goes into
                    // the facts.
                    if (file != INVALID_HANDLE_VALUE) {
                        held.push_back(file);
                        heldPaths.push_back(path);
                    }
                }
            }
        }

        // Three cases: "none" passes no slot at all, "value" passes a slot that already holds a
        // pointer, and otherwise the slot starts as null.
        void* value = step.Arg("slot") == "value" ? kBogus : nullptr;
        void* slot = value;
        const int32_t result = m_exports->Initialize(step.Arg("slot") == "none" ? nullptr : &slot);
        std::vector<std::string> facts = {"= " + std::to_string(result)};
        // Only the fact of a change is noted, as the value written would differ between runs.
        if (slot != value)
            facts.push_back("slot written");
        if (hold != "none")
            facts.push_back("held " + std::to_string(held.size()));
        // Closed before the files are removed: the handles do not share deletion, so a removal
        // would fail while they are open.
        for (const HANDLE file : held)
            CloseHandle(file);
        for (const std::string& path : heldPaths) {
            std::error_code ignored;
            std::filesystem::remove(LocalPath(path), ignored);
        }
        // Whatever the call did next, it took the earlier context down first.
        CloseDumps(m_current);
        // Counts failed calls too, so "ctx2" means the second initialise step that ran, whether or
        // not a context came of it.
        m_initialisations++;
        // The file names are in the printed text, which is complete only when CapturedStdout
        // returns; AfterStep reads them then.
        m_expectDumps = true;
        return facts;
    }

    std::vector<std::string> ProcessBlock(const Step& step)
    {
        // Static buffers keep the same addresses from block to block and are refilled each time.
        // The 16 spare bytes are the room for "at", which must lie between 0 and 16 or the copy
        // below runs past the end.
        alignas(16) static unsigned char input[kInputBytes + 16];
        alignas(16) static unsigned char output[kGuard + kOutputBytes + kGuard];
        static const unsigned char loopback[16] = {};
        const std::vector<int32_t> samples = InputBlock(step.Arg("in"));
        const size_t at = std::stoul(step.Arg("at", "0"));
        std::memset(input, kUntouched, sizeof input);
        std::memcpy(input + at, samples.data(), kInputBytes);
        std::memset(output, kUntouched, sizeof output);

        const std::string where = step.Arg("out");
        // "alias" puts the output on top of the input samples. "misaligned" is one byte further
        // on, so its end reaches one byte into the rear guard and stays inside the array.
        unsigned char* out = where == "null"         ? nullptr
                             : where == "alias"      ? input + at
                             : where == "misaligned" ? output + kGuard + 1
                                                     : output + kGuard;

        PreProcIoRecord record = {loopback, loopback, reinterpret_cast<const int32_t*>(input + at)};
        const std::string shape = step.Arg("record");
        // Each shape nulls the fields its name says, and "all-null" nulls all three. An unlisted
        // or empty shape leaves the record whole.
        if (shape == "no-input" || shape == "no-both" || shape == "all-null")
            record.input_data_ = nullptr;
        if (shape == "no-loopback" || shape == "no-both" || shape == "all-null")
            record.loopback_data_ = nullptr;
        if (shape == "no-data" || shape == "all-null")
            record.multiplexed_data_ = nullptr;
        if (shape == "bogus") {
            // The lowest non-zero address and the highest one: not null, yet nothing that can be
            // read. The samples' pointer stays valid.
            record.input_data_ = reinterpret_cast<const void*>(static_cast<uintptr_t>(1));
            record.loopback_data_ = reinterpret_cast<const void*>(~static_cast<uintptr_t>(0));
        }

        const int32_t result = m_exports->Process(
            Instance(step), shape == "null" ? nullptr : &record, reinterpret_cast<int16_t*>(out));
        std::vector<std::string> facts = {"= " + std::to_string(result)};
        if (out != nullptr) {
            // With "alias" the bytes start as input samples and not as the fill, so they are
            // normally printed even if the library wrote nothing.
            bool untouched = true;
            for (size_t i = 0; i < kOutputBytes; ++i)
                untouched = untouched && out[i] == kUntouched;
            facts.push_back(untouched ? "out untouched" : "out " + HexBytes(out, kOutputBytes));
        }
        // With "alias" a changed input is what a written output looks like, so the checks apply to
        // separate buffers only.
        if (where != "alias") {
            if (std::memcmp(input + at, samples.data(), kInputBytes) != 0)
                facts.push_back("input changed");
            for (size_t i = 0; i < sizeof output; ++i) {
                // With a null output no byte counts as inside, so the whole array must be
                // untouched. Positions count from the front guard's start: 63 is the last byte
                // before an aligned output. The first hit is enough.
                const bool inside =
                    out != nullptr && output + i >= out && output + i < out + kOutputBytes;
                if (!inside && output[i] != kUntouched) {
                    facts.push_back("written outside the output at " + std::to_string(i));
                    break;
                }
            }
        }
        return facts;
    }

    // ---- After each step ----

    void AfterStep(const std::string& output, const std::string& skipped)
    {
        // Sets the order of a step's lines: debugger texts, skip reason, standard output, facts,
        // sleeps, effects, closed dumps. The order is part of what gets compared, so a change here
        // changes every transcript.
        Out().Flush();
        if (!skipped.empty())
            Out().Line("skip " + skipped);
        if (!output.empty())
            Out().Line(kStandardOutputTag + Quoted(output));
        for (const std::string& fact : m_facts)
            Out().Line(fact);
        m_facts.clear();
        if (m_expectDumps) {
            m_expectDumps = false;
            OpenedDumps(output);
        }
        ReportSleeps();
        ReportEffects();
        for (const std::string& line : m_closed)
            Out().Line(line);
        m_closed.clear();
    }

    void Note(const std::string& fact) { m_facts.push_back(fact); }

    // The files an initialisation created, from its texts on standard output.
    void OpenedDumps(const std::string& output)
    {
        // Group 1 is the whole path, 2 the stamp and 3 the stream. Static, so the expression is
        // compiled once.
        static const std::regex created(
            R"(Created a WAVE file at (c:\\KORVDll_dump\\KORVDll_(\d{6}_\d{6})_(MIC_IN|DSP_OUT)_[^ ]*?\.(in|out)))");
        for (auto it = std::sregex_iterator(output.begin(), output.end(), created);
             it != std::sregex_iterator(); ++it) {
            const std::smatch& match = *it;
            // A MIC_IN file printed by the second initialisation becomes "ctx2.MIC_IN". The list
            // was emptied by Initialise, so it holds the new context's files alone.
            m_current.push_back({"ctx" + std::to_string(m_initialisations) + "." + match[3].str(),
                                 match[1].str(), match[2].str()});
        }
    }

    // Closed files keep what they hold from now on: their size and hash.
    void CloseDumps(std::vector<DumpFile>& files)
    {
        for (const DumpFile& file : files) {
            const std::filesystem::path local = LocalPath(file.path);
            std::error_code error;
            // A file that is gone still gets its line, with the missing state in place of size and
            // hash. The lines wait in m_closed because this may run on a worker while the step is
            // not yet over.
            const bool exists = std::filesystem::is_regular_file(local, error);
            m_closed.push_back("dump " + file.label + " " +
                               DumpFacts(exists ? ReadFileBytes(local) : std::string(), exists));
        }
        files.clear();
    }

    void ReportSleeps()
    {
        if (!m_sleeps)
            return;
        for (const uint32_t milliseconds : m_sleeps->Calls())
            Out().Line("sleep " + std::to_string(milliseconds));
        // Cleared after writing, so a sleep is reported in one step and not again in the next.
        m_sleeps->Clear();
    }

    void ReportEffects()
    {
        // A step creates at most one instance, so numbering them as found keeps one order.
        for (const auto& effectClass : m_classes) {
            // A class seen for the first time gets the entry 0, so the loop starts at its first
            // instance and afterwards goes on where it stopped.
            size_t& known = m_knownInstances[effectClass.get()];
            for (; known < effectClass->InstanceCount(); ++known) {
                m_seen.push_back(std::make_unique<SeenEffect>());
                m_seen.back()->number = static_cast<int>(m_seen.size());
                m_seen.back()->effect = &effectClass->Instance(known);
            }
        }
        // Earlier instances are gone through again after each step, as any of them may have been
        // called since.
        for (const auto& seen : m_seen)
            ReportEffect(*seen);
    }

    void ReportEffect(SeenEffect& seen)
    {
        const std::string prefix = "effect " + std::to_string(seen.number) + " ";
        // A copy of the list, so calls added by another thread meanwhile do not disturb the loop;
        // they are picked up after a later step.
        const std::vector<EffectCall> calls = seen.effect->Calls();
        for (; seen.calls < calls.size(); ++seen.calls) {
            const EffectCall& call = calls[seen.calls];
            std::string line = prefix + call.name;
            // Counts after AddRef and Release; APOProcess gives nothing back.
            if (IsCount(call.name))
                line += " -> " + std::to_string(call.result);
            else if (call.name != "RT.APOProcess")
                line += " = " + HrText(call.result);
            if (call.name == "Apo.Initialize") {
                line +=
                    " size=" + std::to_string(call.size) + " " +
                    Describe(call.record, kInitRecord, sizeof(APOInitSystemEffects2), seen.names) +
                    " devices=" + std::to_string(seen.effect->CollectionCount());
            }
            const bool lock = call.name == "Config.LockForProcess";
            if (lock || call.name == "RT.APOProcess") {
                // Descriptors at the lock, with their formats; property records at every block.
                const auto connections =
                    [&](const char* side, const std::vector<const void*>& addresses,
                        const std::vector<Bytes>& records, const std::vector<Bytes>& formats) {
                        for (size_t i = 0; i < records.size(); ++i) {
                            // The address is named before the pointers inside its record. Names
                            // are given on first sight, so another order here would renumber the
                            // p-names in the transcript.
                            line += std::string(" ") + side + "@" + seen.names.Name(addresses[i]);
                            line += lock ? Describe(records[i], kDescriptor,
                                                    sizeof(APO_CONNECTION_DESCRIPTOR), seen.names)
                                         : Describe(records[i], kProperty,
                                                    sizeof(APO_CONNECTION_PROPERTY), seen.names);
                            // Formats belong to the lock alone and need one entry for each record
                            // there; at a block the list is not read.
                            if (lock)
                                line += " format=" + HexBytes(formats[i].data(), formats[i].size());
                        }
                    };
                line += " in=" + std::to_string(call.numInputs) +
                        " out=" + std::to_string(call.numOutputs);
                connections("input", call.inputAddresses, call.inputs, call.inputFormats);
                connections("output", call.outputAddresses, call.outputs, call.outputFormats);
            }
            Out().Line(line);
        }
        const std::vector<StoreCall> storeCalls = seen.effect->StoreCalls();
        for (; seen.storeCalls < storeCalls.size(); ++seen.storeCalls) {
            const StoreCall& call = storeCalls[seen.storeCalls];
            std::string line = prefix + "store " + call.store + "." + call.name +
                               (call.onStoreThread ? " on its thread" : "");
            // Store calls come with a bare method name, split from the store's own name; IsCount
            // takes both forms.
            line += IsCount(call.name) ? " -> " + std::to_string(call.result)
                                       : " = " + HrText(call.result);
            if (!call.value.empty())
                line += " value=" + HexBytes(call.value.data(), call.value.size());
            Out().Line(line);
        }
        // The order has to match the indexes 0, 1 and 2 used in the line below.
        const Part parts[] = {Part::Apo, Part::RT, Part::Config};
        bool changed = false;
        for (int i = 0; i < 3; ++i) {
            // All three counts are read and stored even after a difference is found, so the line
            // shows the current state of each.
            const LONG count = seen.effect->Count(parts[i]);
            changed = changed || count != seen.counts[i];
            seen.counts[i] = count;
        }
        if (changed)
            Out().Line(prefix + "counts Apo=" + std::to_string(seen.counts[0]) +
                       " RT=" + std::to_string(seen.counts[1]) +
                       " Config=" + std::to_string(seen.counts[2]));
    }

    // The end of the sequence: the host's threads and the effects' end, the files still open are
    // named for the comparison to read once the process is gone, and the process ends with the
    // library as the sequence left it.
    [[noreturn]] void End()
    {
        Out().Line("end");
        // Threads that end can still print and cause effect calls, so the end is captured and
        // reported like a step.
        const std::string output = CapturedStdout([&] {
            EndThreads();
            JoinStoreThreads();
        });
        AfterStep(output, {});
        for (const auto* files : {&m_current, &m_leaked})
            for (const DumpFile& file : *files)
                Out().Line(std::string(kOpenAtExit) + " " + file.label + " " + file.path);
        // Written before the switch to immediate mode, so debugger texts that arrive from now on
        // come after it, as the transcript's form demands.
        Out().Line(kExitLine);
        Out().FromNowOnAtOnce();
        std::fflush(stdout);
        // Runs the exit handlers and static destructors but not the destructor of this object,
        // which lives on the heap. The members, the library among them, are not torn down first.
        std::exit(0);
    }

    const std::vector<Step> m_steps;
    std::unique_ptr<ScopedCom> m_com;
    // Only ever added to: m_registered, m_knownInstances and the entries of m_seen point to these
    // classes or their instances.
    std::vector<std::unique_ptr<FakeEffectClass>> m_classes;
    std::vector<FakeEffectClass*> m_registered; // oldest first
    std::unique_ptr<Library> m_library;
    std::unique_ptr<PreProcExports> m_exports;
    std::unique_ptr<SleepSpy> m_sleeps;
    std::map<std::string, std::unique_ptr<Worker>> m_workers;

    std::vector<DumpFile> m_current; // of the context in the library
    std::vector<DumpFile> m_leaked;  // of contexts a library took along when it was unloaded
    int m_initialisations = 0;
    bool m_expectDumps = false;

    // Filled during a step and written by AfterStep, because standard output is still being
    // captured and the debugger texts are to come first.
    std::vector<std::string> m_facts;
    std::vector<std::string> m_closed;
    // How many instances of each class already have an entry in m_seen.
    std::map<const FakeEffectClass*, size_t> m_knownInstances;
    std::vector<std::unique_ptr<SeenEffect>> m_seen;
};

int Usage()
{
    std::fputs("usage: differential_sequence --transcript FILE (--seed N | --steps FILE)\n"
               "       differential_sequence --print-steps --seed N\n",
               stderr);
    // Wrong arguments end with 2, an exception with 1, so a caller can tell them apart.
    return 2;
}

} // namespace

int Main(int argc, char** argv)
{
    std::string transcript;
    std::string stepsFile;
    std::string seed;
    bool printSteps = false;
    // An option that needs a value but comes last fails its test and falls through to the usage
    // text.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--print-steps")
            printSteps = true;
        else if (arg == "--transcript" && i + 1 < argc)
            transcript = argv[++i];
        else if (arg == "--steps" && i + 1 < argc)
            stepsFile = argv[++i];
        else if (arg == "--seed" && i + 1 < argc)
            seed = argv[++i];
        else
            return Usage();
    }
    // Exactly one of the seed and the steps file must be given, and exactly one of the transcript
    // and --print-steps.
    if (seed.empty() == stepsFile.empty() || transcript.empty() != printSteps)
        return Usage();
    // A missing file or a line that is no step is met here, before the transcript is opened.
    const std::vector<Step> steps =
        seed.empty() ? ParseSteps(ReadFileBytes(stepsFile)) : GenerateSequence(std::stoull(seed));
    if (printSteps) {
        std::fputs(StepsText(steps).c_str(), stdout);
        return 0;
    }
    // Opened before the recorder starts, because recorded texts are written to it.
    Out().Open(transcript);
    // Recording from before the load on, so that the attach text is seen too.
    DebugRecorder::Instance().Observe(OnDebugText);
    DebugRecorder::Instance().Start();
    // Never destroyed: the process ends with the library in whatever state the sequence left.
    (new Runner(steps))->Run();
}

} // namespace zirir::differential

int main(int argc, char** argv)
{
    try {
        // Returns for printed steps and wrong arguments; a finished sequence leaves through
        // std::exit instead. An exception that ends a sequence on the main thread leaves a
        // transcript without its "exit" line, which marks it as incomplete.
        return zirir::differential::Main(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "differential_sequence: %s\n", error.what());
        return 1;
    }
}
