// zirir-host: runs recordings through the pre-processing library and converts its dump files.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "Messages.h"
#include "ZirirVersion.h"
#include "commands/Command.h"
#include "system/HostSystem.h"

using namespace zirir::host;

namespace {

// Every command of the program: the main form first, then the subcommands in the order the help
// lists them.
const Command kCommands[] = {
    {nullptr,
     "Runs a recording through the ZirirSstPreProc library as the speech pipeline's host does: "
     "four microphones at 16 kHz, in blocks of 800 frames, through the effect the library "
     "hosts. Writes the library's 16 kHz mono output as WAV or FLAC. Everything this program "
     "says goes to standard error; standard output carries the library's own texts.",
     kLibraryOptions | kFileOptions, DeclareProcessFile},
    {"convert-dump",
     "Write one of the library's dump files as a WAV file; the format is read from its name",
     kNoProgramOptions, DeclareConvertDump},
    {"devices",
     "List the capture devices: the name --device takes, a description, and the channels and "
     "rates each offers where the system says; * marks the default",
     kNoProgramOptions, DeclareDevices},
    {"capture",
     "Record from a capture device through the library into OUTPUT, until --duration is reached "
     "or Ctrl-C (or SIGTERM) stops it",
     kLibraryOptions, DeclareCapture},
    {"batch",
     "Run every recording of files, folders and lists through the library into an output folder "
     "that mirrors them, many at once; a batch started again skips the outputs that exist",
     kLibraryOptions, DeclareBatch},
};

// The program's own options by what they configure, in the order the program declared them.
struct ProgramOptionGroup {
    ProgramOptions group;
    std::vector<const CLI::Option*> options;
};

// "zirir-host INPUT OUTPUT, capture and batch": the forms that take `group`.
std::string FormsTaking(ProgramOptions group)
{
    std::vector<std::string> forms;
    for (const Command& command : kCommands)
        if ((command.takes & group) != 0)
            forms.push_back(command.name == nullptr ? std::string(kProgramName) + " INPUT OUTPUT"
                                                    : command.name);
    std::string text;
    for (size_t i = 0; i < forms.size(); ++i)
        text += (i == 0 ? "" : i + 1 == forms.size() ? " and " : ", ") + forms[i];
    return text;
}

// A subcommand given the main form's INPUT (`zirir-host in.wav devices`), or one of the program's
// options it does not take (`zirir-host --realtime devices`), is refused as bad usage.
void RefuseWhatItDoesNotTake(const Command& command, const CLI::App& parser,
                             const std::vector<ProgramOptionGroup>& groups)
{
    if (command.name == nullptr)
        return;
    std::vector<std::string> positionals;
    for (const ProgramOptionGroup& group : groups)
        for (const CLI::Option* option : group.options)
            if (option->get_positional() && option->count() > 0)
                for (const std::string& value : option->results())
                    positionals.push_back(value);
    // CLI11 names them last first.
    std::reverse(positionals.begin(), positionals.end());
    if (!positionals.empty())
        throw CLI::ExtrasError(positionals);
    for (const ProgramOptionGroup& group : groups) {
        if ((command.takes & group.group) != 0)
            continue;
        for (const CLI::Option* option : group.options) {
            if (option->count() == 0)
                continue;
            const std::string name = option->get_name();
            // The command has one of that name, which goes after it.
            if (parser.get_option_no_throw(name) != nullptr)
                throw CLI::ValidationError(name, std::string("give it after ") + command.name);
            throw CLI::ValidationError(name, std::string(command.name) +
                                                 " does not take it; it is for " +
                                                 FormsTaking(group.group));
        }
    }
}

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

// The library options are the program's own, for every command that loads the library.
struct LibraryArguments {
    std::string library;
    std::string effect;
    LibraryOptions options;

    void Declare(CLI::App& program)
    {
        program.add_option(
            "--library", library,
            "The library module (default: " + DefaultModuleText(HostModule::Library) + ")");
        CLI::Option* effectOption = program.add_option(
            "--effect", effect,
            "The effect's module, whose class is registered for this run (default: " +
                DefaultModuleText(HostModule::Effect) + ")");
        program
            .add_flag("--registered-effect", options.registeredEffect,
                      "Register no effect module; the library gets whatever COM finds for the "
                      "class")
            ->excludes(effectOption);
        program.add_flag("--debug-output", options.debugOutput,
                         "Show the library's debugger texts on standard error");
    }

    LibraryOptions Parsed() const
    {
        LibraryOptions parsed = options;
        if (!library.empty())
            parsed.library = PathFromUtf8(library);
        if (!effect.empty())
            parsed.effect = PathFromUtf8(effect);
        return parsed;
    }
};

// "'corpus/a': directory iterator cannot advance: Permission denied": the paths, what failed
// and why, without the runtime's "filesystem error: " and its bracketed paths.
std::string FileSystemErrorText(const std::filesystem::filesystem_error& error)
{
    std::string text;
    for (const std::filesystem::path* path : {&error.path1(), &error.path2()})
        if (!path->empty())
            text += (text.empty() ? "" : " and ") + Quoted(*path) + ": ";
    const std::string reason = error.code().message();
    const std::string what = error.what();
    const std::string prefix = "filesystem error: ";
    const size_t from = what.compare(0, prefix.size(), prefix) == 0 ? prefix.size() : 0;
    const size_t to = what.find(": " + reason, from);
    if (to != std::string::npos && to > from)
        text += what.substr(from, to - from) + ": ";
    return text + reason;
}

// Help and the version go to standard output and end the program with 0; a usage error is
// said like every other message, under the program's name.
int Exit(const CLI::App& app, const CLI::ParseError& error)
{
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
        app.exit(error, std::cout, std::cerr);
        std::cout.flush();
        return 0;
    }
    Failure(error.what(), kExitUsage);
    Report(std::string("run '") + kProgramName + " --help' for the usage");
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app("", kProgramName);
    app.formatter(std::make_shared<UsageFormatter>());
    app.set_version_flag("--version", std::string(kProgramName) + " " + ZIRIR_VERSION,
                         "Print the program's version and exit");
    app.require_subcommand(0, 1);
    // The options declared from here on, as a group.
    const auto declaredSince = [&app](size_t before) {
        std::vector<const CLI::Option*> all = std::as_const(app).get_options();
        return std::vector<const CLI::Option*>(all.begin() + static_cast<ptrdiff_t>(before),
                                               all.end());
    };
    std::vector<ProgramOptionGroup> groups;
    LibraryArguments library;
    const size_t beforeLibrary = std::as_const(app).get_options().size();
    library.Declare(app);
    groups.push_back({kLibraryOptions, declaredSince(beforeLibrary)});

    // Each command's parser and what it declared on it; the main form's parser is the program's,
    // and what it declares there are the file mode's options.
    struct Declared {
        const Command* command;
        CLI::App* parser;
        std::unique_ptr<CommandRun> run;
    };
    std::vector<Declared> commands;
    for (const Command& command : kCommands) {
        CLI::App* parser = &app;
        const size_t before = std::as_const(app).get_options().size();
        if (command.name == nullptr)
            app.description(command.help);
        else
            parser = app.add_subcommand(command.name, command.help);
        // A path such as /tmp/in.wav is a path, also on Windows (and under Wine).
        parser->allow_windows_style_options(false);
        commands.push_back({&command, parser, command.declare(*parser)});
        if (command.name == nullptr)
            groups.push_back({kFileOptions, declaredSince(before)});
    }

    std::vector<std::string> arguments = CommandLineArguments(argc, argv);
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    std::reverse(arguments.begin(), arguments.end()); // CLI11 takes them last first
    // The subcommand given, else the main form, which the table lists first.
    const Declared* chosen = &commands.front();
    try {
        app.parse(arguments);
        for (const Declared& declared : commands)
            if (declared.parser != &app && declared.parser->parsed())
                chosen = &declared;
        RefuseWhatItDoesNotTake(*chosen->command, *chosen->parser, groups);
        chosen->run->Check(app);
    } catch (const CLI::ParseError& error) {
        return Exit(app, error);
    }
    // Out of memory or threads (std::thread says it by a system_error), or a file-system call
    // that throws (a folder that cannot be read on), the run fails with the reason instead of
    // ending the program; what it staged goes with the unwinding, and an earlier output stays.
    try {
        return chosen->run->Run(library.Parsed());
    } catch (const std::bad_alloc&) {
        return Failure("out of memory");
    } catch (const std::filesystem::filesystem_error& error) {
        return Failure(FileSystemErrorText(error));
    } catch (const std::system_error& error) {
        return Failure(std::string("cannot start a thread: ") + error.what());
    }
}
