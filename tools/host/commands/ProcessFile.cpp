// Runs a recording through the library: reads, spreads to four microphones, processes block by
// block, and writes the library's output in place of the old file only once all of it is there.
#include "audiofile/AudioIo.h"
#include "commands/Command.h"
#include "pipeline/BlockLoop.h"
#include "pipeline/FileRecording.h"
#include "pipeline/LoadedLibrary.h"
#include "system/HostSystem.h"

namespace zirir::host {

namespace {

std::string Footer()
{
    return "Input: 4 channels as they are; 1 or 2 channels are spread to the four microphones.\n" +
           FileFormatsHelp() + "\nThe library writes its dump files to KORVDll_dump on " +
           DriveCHelp() +
           ".\nExit codes: 0 done, 1 the run failed (input, output, library or effect), 2 bad "
           "usage.";
}

class ProcessFileRun : public CommandRun {
public:
    explicit ProcessFileRun(CLI::App& parser)
    {
        parser.footer(Footer());
        parser.add_option("INPUT", m_input, "The recording to process");
        parser.add_option("OUTPUT", m_output, "Where the output goes (.wav, or .flac on Linux)");
        parser.add_flag("--realtime", m_realtime,
                        "Hand the library one block every 50 ms, as a live capture does");
        parser.add_flag("--allow-short-input", m_allowShortInput,
                        "Process a file that holds fewer frames than its header announces (a copy "
                        "cut short), saying how many are missing");
    }

    // Both are required of the main form only, which shares its parser with the subcommands.
    void Check(const CLI::App&) const override
    {
        if (m_input.empty())
            throw CLI::RequiredError("INPUT");
        if (m_output.empty())
            throw CLI::RequiredError("OUTPUT");
    }

    int Run(const LibraryOptions& library) const override
    {
        RecordingFiles files;
        files.input = PathFromUtf8(m_input);
        files.output = PathFromUtf8(m_output);
        files.allowShortInput = m_allowShortInput;
        const Pace pace = m_realtime ? Pace::RealTime : Pace::Fast;
        OpenedRecording recording;
        if (const int failed = OpenRecording(files, recording))
            return failed;
        RunTotals totals;
        {
            LoadedLibrary loaded;
            if (const int failed = LoadLibraryAndEffect(library, loaded))
                return failed;
            if (const int failed =
                    ProcessBlocks(loaded, *recording.source, *recording.output.writer, files.output,
                                  pace, totals))
                return failed;
            // The library goes before the effect's module, which may unload once nothing of it
            // is held.
        }
        return FinishRecording(files, pace, recording, totals);
    }

private:
    std::string m_input;
    std::string m_output;
    bool m_realtime = false;
    bool m_allowShortInput = false;
};

} // namespace

std::unique_ptr<CommandRun> DeclareProcessFile(CLI::App& parser)
{
    return std::make_unique<ProcessFileRun>(parser);
}

} // namespace zirir::host
