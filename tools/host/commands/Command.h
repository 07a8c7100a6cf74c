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
    // program's own parser, which holds the library options and the main form's.
    virtual void Check(const CLI::App& program) const { (void)program; }
    // Returns the program's exit code.
    virtual int Run(const LibraryOptions& library) const = 0;
};

// Declares a command's options, its positionals and its footer on `parser`, and returns what
// checks and runs them.
using DeclareCommand = std::unique_ptr<CommandRun> (*)(CLI::App& parser);

struct Command {
    const char* name; // null: the main form, whose options are the program's own
    const char* help;
    DeclareCommand declare;
};

// Each in its own file of commands/.
std::unique_ptr<CommandRun> DeclareProcessFile(CLI::App& parser);
std::unique_ptr<CommandRun> DeclareConvertDump(CLI::App& parser);
std::unique_ptr<CommandRun> DeclareDevices(CLI::App& parser);
std::unique_ptr<CommandRun> DeclareCapture(CLI::App& parser);
std::unique_ptr<CommandRun> DeclareBatch(CLI::App& parser);

// For a command that takes no recording: `zirir-host in.wav devices` is refused, naming in.wav.
void RefuseMainFormInput(const CLI::App& program);

} // namespace zirir::host
