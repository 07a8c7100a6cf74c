// Staging an output beside its name and putting it in place once complete.
#include "pipeline/StagedOutput.h"

#include "Messages.h"

namespace zirir::host {

int StageOutput(const std::filesystem::path& output, OutputFormat format, StagedOutput& staged)
{
    const std::string name = Quoted(output);
    // Comes before the temporary file is created, so that no such file exists while an interrupt
    // would still end the process outright.
    CatchInterrupt();
    std::string error;
    // `format` is this function's own copy: what is settled about its container here reaches
    // CreateAudioWriter below, but not the caller.
    if (!ContainerForName(output, format.container, error))
        return Failure("cannot write " + name + ": " + error);
    std::error_code fsError;
    // The overload with an error code returns false for a path that does not exist yet, the usual
    // case for a new output.
    if (std::filesystem::is_directory(output, fsError))
        return Failure("cannot write " + name + ": it is a directory");
    staged.file = StagedFile::Create(output, error);
    if (staged.file == nullptr)
        return Failure("cannot write " + name + ": " + error);
    staged.writer = CreateAudioWriter(*staged.file, format, error);
    if (staged.writer == nullptr)
        return Failure("cannot write " + name + ": " + error);
    return 0;
}

namespace {

// Until the output takes its name, an interrupt that came abandons it, however late.
int Abandoned(const std::string& name)
{
    return InterruptFailure(InterruptName() + " ended the run before " + name +
                                " was complete; nothing written to it",
                            InterruptExitCode());
}

} // namespace

// On each failure return the staged file stays in `staged`, so the caller still owns it and
// decides when it goes.
int PutOutputInPlace(StagedOutput& staged, const std::filesystem::path& output,
                     Completion completion)
{
    const std::string name = Quoted(output);
    if (InterruptAbandons())
        return Abandoned(name);
    const bool closed = completion == Completion::WhatLanded ? staged.writer->CloseWithWhatLanded()
                                                             : staged.writer->Close();
    if (!closed)
        return Failure("cannot write " + name +
                       ": completing the temporary file failed: " + staged.writer->Error());
    if (staged.writer->OutgrewWav())
        Notice(name + " outgrew the 4 GiB of a WAV file; it is written as RF64");
    // Has to be read before the writer is destroyed on the next line. The writer in turn goes
    // before the commit, as it was created on the file that is about to be moved.
    staged.heldFrames = staged.writer->FramesHeld();
    staged.writer.reset();
    std::string error;
    // An interrupt can also arrive after the check at the top. Asking again here reports it as an
    // interrupt, with its own exit code, and not as a write error.
    if (!staged.file->Commit(error))
        return InterruptAbandons() ? Abandoned(name)
                                   : Failure("cannot write " + name + ": " + error);
    staged.file.reset();
    return 0;
}

} // namespace zirir::host
