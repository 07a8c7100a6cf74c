// A block through the Windows DLL (copying test effect, both dumps on) against the same two writes,
// copies and one debugger text done directly, block for block, under Wine. Under Wine each
// debugger text is a round trip to the wineserver, most of a block's cost, which no library can
// avoid. Prints the medians over several rounds as "library_ns N", "floor_ns N" and "ratio R".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "api/ZirirSstPreProc.h"
#include "tests/reliability/TestEffect.h"

namespace {

// As 32-bit values these are 12,800 bytes of input per block; the 800 output frames are 1,600
// bytes of 16-bit samples.
constexpr size_t kSamples = 3200;
constexpr size_t kFrames = 800;
constexpr int kRounds = 15;
constexpr int kBlocksPerRound = 4000;
constexpr int kBlocksPerFile = 2000;
const wchar_t* const kDumpDirectory = L"C:\\KORVDll_dump";

// Files no longer open go; the open ones refuse, as Windows does.
void RemoveClosedDumps()
{
    // With an error_code a missing folder simply gives no entries, and a file that cannot be
    // deleted is passed over without an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kDumpDirectory, error))
        std::filesystem::remove(entry.path(), error);
}

double Nanoseconds(LONGLONG ticks)
{
    // Read once, on first use: the counter's frequency does not change while the system runs.
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    // Converted to double before the multiplication, which could overflow 64-bit integers. At
    // 10,000,000 ticks a second, 25 ticks are 2,500 ns.
    return static_cast<double>(ticks) * 1e9 / frequency;
}

LONGLONG Now()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// Sorts its own copy, leaving the caller's order alone. The list must not be empty; with 15 rounds
// the result is the eighth smallest.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class Floor {
public:
    Floor() : m_input(new float[2 * kSamples]), m_output(new float[kSamples]) { Renew(); }
    ~Floor() { Close(); }
    // Closing comes first, as files still open cannot be deleted. The sweep takes the library's
    // closed dumps along with the floor's own, so the disk does not fill up over the rounds.
    // CreateDirectoryW fails when the folder is already there, which does no harm.
    void Renew()
    {
        Close();
        RemoveClosedDumps();
        CreateDirectoryW(kDumpDirectory, nullptr);
        m_micIn = CreateFileW(L"C:\\KORVDll_dump\\floor.in", GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
        m_dspOut = CreateFileW(L"C:\\KORVDll_dump\\floor.out", GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, 0, nullptr);
    }
    void Block(const int32_t* samples, int16_t* output)
    {
        // WriteFile needs somewhere to put the count when it is given no OVERLAPPED structure,
        // even though the count is not used.
        DWORD written;
        OutputDebugStringW(L"ZirirSstPreProcProcess \n");
        std::memcpy(m_input.get(), samples, kSamples * sizeof(float));
        WriteFile(m_micIn, m_input.get(), kSamples * sizeof(float), &written, nullptr);
        // 1,600 floats, or 6,400 bytes, are copied, then the first 1,600 bytes of them go to the
        // caller. The values mean nothing here; only the amount of copying counts.
        std::memcpy(m_output.get(), m_input.get(), 2 * kFrames * sizeof(float));
        std::memcpy(output, m_output.get(), kFrames * sizeof(int16_t));
        WriteFile(m_dspOut, output, kFrames * sizeof(int16_t), &written, nullptr);
    }

private:
    void Close()
    {
        if (m_micIn != INVALID_HANDLE_VALUE)
            CloseHandle(m_micIn);
        if (m_dspOut != INVALID_HANDLE_VALUE)
            CloseHandle(m_dspOut);
        // Marks both as closed, so that Close can run again from Renew or the destructor without
        // closing a handle twice.
        m_micIn = m_dspOut = INVALID_HANDLE_VALUE;
    }
    std::unique_ptr<float[]> m_input;
    std::unique_ptr<float[]> m_output;
    // The initial values matter: the constructor calls Renew, which calls Close before any file
    // has been opened.
    HANDLE m_micIn = INVALID_HANDLE_VALUE;
    HANDLE m_dspOut = INVALID_HANDLE_VALUE;
};

int Run()
{
    std::vector<int32_t> samples(kSamples);
    // The multiplication scatters the index over 32 bits, and the shift keeps the result within
    // ±2^27, a sixteenth of full scale. The same block is used throughout, so its content adds no
    // variation.
    for (size_t i = 0; i < kSamples; ++i)
        samples[i] = static_cast<int32_t>(i * 2654435761u) >> 4;
    std::vector<int16_t> output(kFrames), floorOutput(kFrames);
    const PreProcIoRecord io = {samples.data(), samples.data(), samples.data()};
    void* instance = nullptr;
    // The block straight after the initialisation is sent untimed, so that any cost of a first
    // block stays out of the figures.
    if (ZirirSstPreProcInitialize(&instance) != 0 ||
        ZirirSstPreProcProcess(nullptr, &io, output.data()) != 0) {
        std::fprintf(stderr, "the library did not start\n");
        return 1;
    }
    Floor floor;
    std::vector<double> library, direct, ratios;
    for (int round = 0; round < kRounds; ++round) {
        LONGLONG inLibrary = 0, inFloor = 0;
        for (int block = 1; block <= kBlocksPerRound; ++block) {
            // Counting from 1, this happens at blocks 2,000 and 4,000, twice a round. Both sides
            // get new files before the clock is read, and the library gets its untimed first block
            // again.
            if (block % kBlocksPerFile == 0) {
                ZirirSstPreProcInitialize(&instance);
                ZirirSstPreProcProcess(nullptr, &io, output.data());
                floor.Renew();
            }
            // The two sides take turns within each block, so a change in the machine's load falls
            // on both. The middle reading ends one side and starts the other.
            const LONGLONG start = Now();
            if (ZirirSstPreProcProcess(nullptr, &io, output.data()) != 0)
                return 1;
            const LONGLONG middle = Now();
            floor.Block(samples.data(), floorOutput.data());
            inLibrary += middle - start;
            inFloor += Now() - middle;
        }
        library.push_back(Nanoseconds(inLibrary) / kBlocksPerRound);
        direct.push_back(Nanoseconds(inFloor) / kBlocksPerRound);
        // Each ratio pairs figures of the same round. The median of the ratios can therefore
        // differ from the ratio of the two medians printed beside it.
        ratios.push_back(library.back() / direct.back());
    }
    ZirirSstPreProcRelease(nullptr);
    std::printf("library_ns %.0f\nfloor_ns %.0f\nratio %.4f\n", Median(library), Median(direct),
                Median(ratios));
    return 0;
}

} // namespace

int main()
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    int status;
    {
        zirir::test::TestEffectOptions options;
        options.output = zirir::test::TestOutput::Copy;
        // The inner scope destroys the class object while COM is still initialised, before
        // CoUninitialize.
        zirir::test::TestEffectClass effectClass(options);
        status = Run();
    }
    // The Floor in Run has been destroyed by now and its handles closed, so its files can be
    // deleted. The folder itself stays.
    RemoveClosedDumps();
    CoUninitialize();
    return status;
}
