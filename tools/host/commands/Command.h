// A command of the program as the command table in Main.cpp lists it: a name and a help line
// there, its options and its run here, in the command's own file.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

#include "pipeline/LoadedLibrary.h"

namespace zirir::host {

// A command's options, declared on its parser, once the command line is parsed.
class CommandRun {
public:
    virtual ~CommandRun() = default;
    // Bad usage the parser cannot see by itself throws a CLI::ParseError. `program` is the
    // program's own parser, which holds the library options and the main form's (those the
    // command does not take are refused before).
    virtual void Check(const CLI::App& program) const { (void)program; }
    // Returns the program's exit code.
    virtual int Run(const LibraryOptions& library) const = 0;
};

// Declares a command's options, its positionals and its footer on `parser`, and returns what
// checks and runs them.
using DeclareCommand = std::unique_ptr<CommandRun> (*)(CLI::App& parser);

// The program's options a command takes besides its own (those it declares on its parser): the
// library's (--library, --effect, --registered-effect, --debug-output) and the main form's
// (--realtime, --allow-short-input); Main.cpp refuses the others, and a main form's INPUT given
// to a subcommand.
enum ProgramOptions : unsigned {
    kNoProgramOptions = 0,
    kLibraryOptions = 1u << 0,
    kFileOptions = 1u << 1,
};

struct Command {
    const char* name; // null: the main form, whose options are the program's own
    const char* help;
    unsigned takes; // ProgramOptions
    DeclareCommand declare;
};

// Each in its own file of commands/.
std::unique_ptr<CommandRun> DeclareProcessFile(CLI::App& parser);
std::unique_ptr<CommandRun> DeclareConvertDump(CLI::App& parser);
std::unique_ptr<CommandRun> DeclareDevices(CLI::App& parser);
std::unique_ptr<CommandRun> DeclareCapture(CLI::App& parser);
std::unique_ptr<CommandRun> DeclareBatch(CLI::App& parser);

} // namespace zirir::host
