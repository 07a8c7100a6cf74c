// Child processes on Linux: fork and exec with the options a test asks for, and the waits. The
// benchmarks that run the host compile it too.
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ChildProcess.h"

// Starts children with fork and execve and learns how they ended from waitpid. What needs memory
// is prepared in the parent; the forked child then only makes system calls, leaving with code 126
// when a setup step fails and 127 when execve does. The process id stays in the Child until a wait
// has collected it and sets it to -1, so one child is not waited for twice.
extern char** environ;

namespace zirir::test {

namespace {

// The parent's environment with `options`' variables put in, built before the fork: the child
// of a threaded parent may call nothing that allocates.
std::vector<std::string> ChildEnvironment(const ChildOptions& options)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        // The "=" is part of the comparison, so an option named HOME replaces "HOME=/root" but
        // leaves "HOMEDIR=/x" alone.
        for (const auto& [name, value] : options.environment)
            replaced = replaced || text.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            entries.push_back(text);
    }
    for (const auto& [name, value] : options.environment)
        entries.push_back(name + "=" + value);
    return entries;
}

// The null-ended array execve expects. The pointers lead into `texts`, which must outlive them
// unchanged.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

Child StartChild(const std::vector<std::string>& argv, const ChildOptions& options,
                 const std::filesystem::path& stdoutPath, const std::filesystem::path& stderrPath)
{
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = ChildEnvironment(options);
    const std::vector<char*> argPointers = Pointers(args);
    const std::vector<char*> environmentPointers = Pointers(environment);
    const bool oneFile = !stderrPath.empty() && stderrPath == stdoutPath;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A parent that ended before the request was made is gone already.
        if (options.endsWithParent &&
            (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent))
            _exit(126);
        const int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(126);
        // Sharing one open file gives both streams one offset, so their writes follow each other;
        // opening the path twice would let them overwrite one another.
        if (oneFile && dup2(out, STDERR_FILENO) < 0)
            _exit(126);
        close(out);
        if (!stderrPath.empty() && !oneFile) {
            const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || dup2(err, STDERR_FILENO) < 0)
                _exit(126);
            close(err);
        }
        // The output files are already open, so relative paths for them count from the parent's
        // directory, while a relative argv[0] is looked up from the new one.
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            _exit(126);
        if (options.fileSizeLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                               static_cast<rlim_t>(options.fileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        if (options.addressSpaceLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit),
                               static_cast<rlim_t>(options.addressSpaceLimit)};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(126);
        }
        if (options.openFilesLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(options.openFilesLimit),
                               static_cast<rlim_t>(options.openFilesLimit)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(126);
        }
        // Groups change before the user: once setuid has given up root, setgroups and setgid would
        // be refused.
        if (options.groupId >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.groupId)) != 0))
            _exit(126);
        if (options.userId >= 0 && setuid(static_cast<uid_t>(options.userId)) != 0)
            _exit(126);
        // execve resets caught signals by itself but leaves ignored ones ignored.
        if (options.defaultSignals)
            for (int s = 1; s < NSIG; ++s)
                signal(s, SIG_DFL); // fails harmlessly for SIGKILL, SIGSTOP and the unused
        execve(argPointers[0], argPointers.data(), environmentPointers.data());
        // Reached only when execve fails. _exit skips the exit handlers and the buffered output
        // that the child copied from its parent.
        _exit(127);
    }
    Child child;
    child.id = pid;
    return child;
}

ChildEnd WaitChild(Child& child)
{
    if (child.id <= 0)
        throw std::runtime_error("no child to wait for");
    int status = 0;
    while (waitpid(static_cast<pid_t>(child.id), &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed for " + std::to_string(child.id) + ": " +
                                     std::strerror(errno));
    }
    // Once collected, the number may be given to another process, so it is forgotten here and a
    // second wait throws.
    child.id = -1;
    ChildEnd end;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return end;
}

void KillChild(const Child& child)
{
    kill(static_cast<pid_t>(child.id), SIGKILL);
}

// Polls every 10 ms, as waitpid takes no timeout. The child is checked before the clock, so with 0
// seconds one that has already ended still counts as ended, not killed.
BoundedEnd WaitChildAtMost(Child& child, int seconds)
{
    if (child.id <= 0)
        throw std::runtime_error("no child to wait for");
    BoundedEnd bounded;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(static_cast<pid_t>(child.id), &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(static_cast<pid_t>(child.id), SIGKILL);
            bounded.killed = true;
            // Collects the child, so no zombie stays. If it ended by itself just before the
            // signal, the result carries its own exit code although `killed` is true.
            bounded.end = WaitChild(child);
            return bounded;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child.id = -1;
    bounded.end.exited = WIFEXITED(status);
    bounded.end.code = bounded.end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return bounded;
}

} // namespace zirir::test
