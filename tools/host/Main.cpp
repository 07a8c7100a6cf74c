// zirir-host: runs recordings through the pre-processing library and converts its dump files.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "ZirirVersion.h"
#include "commands/Capture.h"
#include "commands/ConvertDump.h"
#include "commands/ProcessFile.h"
#include "system/HostSystem.h"

using namespace zirir::host;

namespace {

constexpr int kUsageError = 2;

const char* const kDescription =
    "Runs a recording through the ZirirSstPreProc library as the speech pipeline's host does: "
    "four microphones at 16 kHz, in blocks of 800 frames, through the effect the library "
    "hosts. Writes the library's 16 kHz mono output as WAV or FLAC. Everything this program "
    "says goes to standard error; standard output carries the library's own texts.";

const char* const kFooter =
    "Input: 4 channels as they are; 1 or 2 channels are spread to the four microphones.\n"
#ifdef _WIN32
    "This build reads and writes 16 kHz WAV only (convert other files first, e.g. with\n"
    "`sox in.flac -r 16000 out.wav`).\n"
#else
    "Any file libsndfile reads (WAV, FLAC, ...); other rates are resampled to 16 kHz.\n"
#endif
    "The library writes its dump files to KORVDll_dump on drive C"
#ifndef _WIN32
    " (here: the working directory)"
#endif
    ".\n"
    "Exit codes: 0 done, 1 the run failed (input, output, library or effect), 2 bad usage.";

// The usage names every form of the command, each subcommand before what it takes, and shows
// the main form's arguments as required (they are, without a subcommand).
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override
    {
        if (app->get_parent() != nullptr)
            return CLI::Formatter::make_usage(app, name);
        std::string usage = "Usage: " + name + " [OPTIONS]";
        for (const CLI::Option* positional :
             app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
            usage += " " + positional->get_name();
        usage += "\n";
        for (const CLI::App* command : app->get_subcommands({})) {
            const std::string form =
                CLI::Formatter::make_usage(command, name + " " + command->get_name());
            usage += "       " + form.substr(form.find(':') + 2);
        }
        return usage;
    }
};

// Help and the version go to standard output and end the program with 0; a usage error is
// said like every other message, under the program's name.
int Exit(const CLI::App& app, const CLI::ParseError& error)
{
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
        app.exit(error, std::cout, std::cerr);
        std::cout.flush();
        return 0;
    }
    WriteToStandardError(std::string("zirir-host: error: ") + error.what() +
                         "\nzirir-host: run 'zirir-host --help' for the usage\n");
    return kUsageError;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app(kDescription, "zirir-host");
    app.formatter(std::make_shared<UsageFormatter>());
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("zirir-host ") + ZIRIR_VERSION,
                         "Print the program's version and exit");
    app.require_subcommand(0, 1);
    // A path such as /tmp/in.wav is a path, also on Windows (and under Wine).
    app.allow_windows_style_options(false);

    std::string input;
    std::string output;
    std::string library;
    std::string effect;
    ProcessOptions process;
    app.add_option("INPUT", input, "The recording to process");
    app.add_option("OUTPUT", output, "Where the output goes (.wav, or .flac on Linux)");
    app.add_option("--library", library,
                   "The library module (default: " +
                       DefaultModuleText(ModuleFileName("ZirirSstPreProc")) + ")");
    CLI::Option* effectOption =
        app.add_option("--effect", effect,
                       "The effect's module, whose class is registered for this run (default: " +
                           DefaultModuleText(ModuleFileName("ZirirReferenceEffect")) + ")");
    app.add_flag("--registered-effect", process.registeredEffect,
                 "Register no effect module; the library gets whatever COM finds for the class")
        ->excludes(effectOption);
    app.add_flag("--realtime", process.realtime,
                 "Hand the library one block every 50 ms, as a live capture does");
    app.add_flag("--debug-output", process.debugOutput,
                 "Show the library's debugger texts on standard error");
    app.add_flag("--allow-short-input", process.allowShortInput,
                 "Process a file that holds fewer frames than its header announces (a copy cut "
                 "short), saying how many are missing");

    CLI::App* convert = app.add_subcommand(
        "convert-dump", "Write one of the library's dump files as a WAV file; the format is read "
                        "from its name");
    convert->allow_windows_style_options(false);
    convert->footer(
        "MIC_IN dumps become 32-bit float WAV, DSP_OUT dumps 16-bit WAV, at the rate and "
        "channel count\nthe name gives.\nExit codes: 0 done, 1 the conversion failed, "
        "2 bad usage.");
    std::string dump;
    std::string converted;
    ConvertOptions conversion;
    convert->add_option("DUMP", dump, "A MIC_IN (.in) or DSP_OUT (.out) dump file")->required();
    convert->add_option("OUTPUT", converted,
                        "The WAV file to write (default: the dump's name with .wav, beside it)");
    convert->add_flag("--restore-sign", conversion.restoreSign,
                      "Undo the library's sign inversion of MIC_IN samples");

    CLI::App* devices = app.add_subcommand(
        "devices", "List the capture devices: the name --device takes, a description, and the "
                   "channels and rates each offers where the system says; * marks the default");
    devices->allow_windows_style_options(false);

    CLI::App* capture = app.add_subcommand(
        "capture", "Record from a capture device through the library into OUTPUT, until "
                   "--duration is reached or Ctrl-C (or SIGTERM) stops it");
    capture->allow_windows_style_options(false);
    // --library, --effect, --registered-effect and --debug-output are the program's own.
    capture->fallthrough();
    capture->footer(
        "Negotiates 4 channels of 32-bit integers at 16 kHz, else the device's nearest format: "
        "1 or 2\nchannels are spread to the four microphones, other rates resampled to 16 kHz. "
        "Ctrl-C stops the\ncapture and keeps what was captured (exit code 0); a second Ctrl-C "
        "while finishing stops at\nonce and writes nothing. On a terminal a status line shows "
        "the levels, the overruns and the\nlongest block call. The program's --library, "
        "--effect, --registered-effect and --debug-output\napply too.\nExit codes: 0 done, 1 "
        "the capture failed or the device was lost (what came before it is kept),\n2 bad usage, "
        "128 + the signal (130 after Ctrl-C, 143 after SIGTERM) when a second interrupt\nstops "
        "it at once.");
    CaptureOptions captureOptions;
    std::string captured;
    capture->add_option("OUTPUT", captured, "Where the output goes (.wav, or .flac on Linux)")
        ->required();
    capture->add_option("--device", captureOptions.device,
                        "The capture device, as `zirir-host devices` names it (default: the "
                        "system's default capture device)");
    capture
        ->add_option("--duration", captureOptions.durationSeconds,
                     "Stop after this many seconds of audio (at most 10000000)")
        ->check(CLI::Validator(
            [](std::string& text) {
                // Text that is no number is left to the conversion, which names it so.
                char* end = nullptr;
                const double seconds = std::strtod(text.c_str(), &end);
                if (end == text.c_str() || *end != 0 ||
                    (seconds > 0 && seconds <= kLongestCaptureSeconds))
                    return std::string();
                return text + " is no duration: it must be more than 0 and at most 10000000 s "
                              "(about 115 days)";
            },
            ""));
    capture
        ->add_option("--realtime-warning-ms", captureOptions.realtimeWarningMs,
                     "Count and name the blocks whose library call takes longer (default 25, "
                     "half a block)")
        ->check(CLI::PositiveNumber);

    std::vector<std::string> arguments = CommandLineArguments(argc, argv);
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    std::reverse(arguments.begin(), arguments.end()); // CLI11 takes them last first
    try {
        app.parse(arguments);
        const bool fileMode = !*convert && !*devices && !*capture;
        if (fileMode && input.empty())
            throw CLI::RequiredError("INPUT");
        if (fileMode && output.empty())
            throw CLI::RequiredError("OUTPUT");
        if (*capture && process.realtime)
            throw CLI::ValidationError("--realtime", "a live capture runs at the device's pace "
                                                     "already; --realtime is for files");
        if ((*capture || *devices) && !input.empty())
            throw CLI::ExtrasError({input});
    } catch (const CLI::ParseError& error) {
        return Exit(app, error);
    }

    if (*convert) {
        conversion.dump = PathFromUtf8(dump);
        conversion.output = converted.empty() ? std::filesystem::path() : PathFromUtf8(converted);
        return RunConvertDump(conversion);
    }
    if (!library.empty())
        process.library = PathFromUtf8(library);
    if (!effect.empty())
        process.effect = PathFromUtf8(effect);
    if (*devices)
        return RunDevices();
    if (*capture) {
        captureOptions.process = process;
        captureOptions.process.output = PathFromUtf8(captured);
        return RunCapture(captureOptions);
    }
    process.input = PathFromUtf8(input);
    process.output = PathFromUtf8(output);
    return RunProcess(process);
}
