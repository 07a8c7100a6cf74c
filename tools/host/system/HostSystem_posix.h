// What the Linux build's host asks of its system beside HostSystem.h: whole texts written to a
// descriptor, and the interrupts a batch passes on to its worker processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zirir::host {

// Writes all of `text` to a file, a pipe or a socket, where a peer that has gone gives an error
// rather than SIGPIPE; false with `error` set when that failed.
bool WriteAll(int descriptor, std::string_view text, std::string& error);

// How far the interrupts so far go: 0 none, 1 the run stops between its steps (within the bound),
// 2 it ends at once.
int InterruptLevel();

// Tells a worker, a fork of this process made after CatchInterruptWithoutBound, that the
// interrupts here reached `level` (1 or 2). The worker takes it as its own interrupt, but one
// that reached both it and the batch (a terminal's Ctrl-C, a scheduler's signal to every process
// of a job) counts once.
void PassOnInterrupt(pid_t worker, int level);

} // namespace zirir::host
