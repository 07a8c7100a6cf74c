// The single-node Slurm cluster of the tests.
#include "SingleNodeSlurm.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "BatchSupport.h"

namespace zirir::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kNode = "zirirnode";

// Waits up to `seconds` for `ready` to be true, asking every 50 ms.
template <typename Ready> bool WaitFor(double seconds, Ready ready)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    for (;;) {
        if (ready())
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The TCP ports something listens on here, IPv4 and IPv6.
std::set<int> ListeningPorts()
{
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A") // listening
                ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// Two neighbouring ports nothing listens on, chosen at random so that runs side by side differ.
int FreePorts()
{
    const std::set<int> taken = ListeningPorts();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 59998);
    for (;;) {
        const int port = pick(random);
        if (taken.count(port) == 0 && taken.count(port + 1) == 0)
            return port;
    }
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string Conf(const fs::path& folder, int port)
{
    const std::string f = folder.string();
    std::ostringstream conf;
    conf << "ClusterName=zirirtest\n"
         << "SlurmctldHost=localhost(127.0.0.1)\n"
         << "SlurmctldPort=" << port << "\nSlurmdPort=" << port + 1
         << "\n"
         // Both daemons listen on the loopback address alone.
         << "CommunicationParameters=NoCtldInAddrAny,NoInAddrAny\n"
         << "SlurmUser=root\nSlurmdUser=root\n"
         << "AuthType=auth/munge\nCredType=cred/munge\n"
         << "AuthInfo=socket=" << f << "/munge/socket\n"
         << "StateSaveLocation=" << f << "/state\nSlurmdSpoolDir=" << f << "/spool\n"
         << "SlurmctldPidFile=" << f << "/slurmctld.pid\nSlurmdPidFile=" << f << "/slurmd.pid\n"
         << "SlurmctldLogFile=" << f << "/log/slurmctld.log\n"
         << "SlurmdLogFile=" << f << "/log/slurmd.log\n"
         << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
         << "JobAcctGatherType=jobacct_gather/none\n"
         << "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\n"
         << "MpiDefault=none\nMailProg=/bin/true\n"
         // A job is started when it is submitted, not up to three seconds later.
         << "SchedulerType=sched/builtin\nSchedulerParameters=batch_sched_delay=0\n"
         << "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
         << "ReturnToService=2\nKillWait=5\nMinJobAge=600\n"
         << "NodeName=" << kNode << " NodeHostname=localhost NodeAddr=127.0.0.1 CPUs="
         << std::max(1u, std::thread::hardware_concurrency()) << " State=UNKNOWN\n"
         << "PartitionName=batch Nodes=" << kNode << " Default=YES MaxTime=INFINITE State=UP\n";
    return conf.str();
}

// Whether the child has not ended yet; one that has is left for its waiter.
bool Alive(const Child& child)
{
    siginfo_t info{};
    return child.id > 0 &&
           waitid(P_PID, static_cast<id_t>(child.id), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Every child of this process: its own, and the orphans it reaps.
std::vector<pid_t> Children()
{
    std::vector<pid_t> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;)
            children.push_back(pid);
    }
    return children;
}

} // namespace

std::unique_ptr<SingleNodeSlurm> SingleNodeSlurm::Start(std::string& whyNot)
{
    if (geteuid() != 0) {
        whyNot = "it needs root: slurmd starts each job as its user, and as root only here";
        return nullptr;
    }
    std::string missing;
    for (const char* tool : {"munged", "munge", "slurmctld", "slurmd", "sbatch", "squeue",
                             "scancel", "scontrol", "sinfo"})
        if (OnPath(tool) == tool)
            missing += std::string(missing.empty() ? "" : " ") + tool;
    if (!missing.empty()) {
        whyNot = missing + " not installed (Debian: slurmctld slurmd slurm-client munge, in "
                           "build.sh's PACKAGES)";
        return nullptr;
    }
    std::unique_ptr<SingleNodeSlurm> slurm(new SingleNodeSlurm());
    // Slurm's step daemons detach from slurmd: this process reaps them, and ends any that stays.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string error;
    if (!slurm->StartDaemons(error))
        throw std::runtime_error("Slurm did not start: " + error + "\n" + slurm->Logs());
    return slurm;
}

bool SingleNodeSlurm::StartDaemons(std::string& error)
{
    const fs::path& folder = Folder();
    for (const char* sub : {"munge", "state", "spool", "log"})
        fs::create_directories(folder / sub);
    // munged refuses a key that others may read, and a socket folder that others may write.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder / "munge", fs::perms::owner_all);
    std::string key(1024, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(key.data(), 1024);
    WriteText(folder / "munge" / "key", key);
    fs::permissions(folder / "munge" / "key", fs::perms::owner_read);

    const fs::path socket = folder / "munge" / "socket";
    ChildOptions options;
    m_daemons.push_back(
        StartChild({OnPath("munged"), "--foreground", "--force", "--socket=" + socket.string(),
                    "--key-file=" + (folder / "munge" / "key").string(),
                    "--pid-file=" + (folder / "munge" / "pid").string(),
                    "--seed-file=" + (folder / "munge" / "seed").string(),
                    "--log-file=" + (folder / "log" / "munged.log").string()},
                   options, folder / "log" / "munged.out", folder / "log" / "munged.out"));
    if (!WaitFor(10, [&] {
            return RunProgram({OnPath("munge"), "--socket=" + socket.string(), "--no-input"})
                       .exitCode == 0;
        })) {
        error = "munged did not answer";
        return false;
    }

    const fs::path conf = folder / "slurm.conf";
    m_environment = {{"SLURM_CONF", conf.string()}};
    // Another run may take the ports between their choice and the bind: then choose again.
    for (int attempt = 0;; ++attempt) {
        WriteText(conf, Conf(folder, FreePorts()));
        Child controller =
            StartChild({OnPath("slurmctld"), "-D", "-i", "-f", conf.string()}, options,
                       folder / "log" / "slurmctld.out", folder / "log" / "slurmctld.out");
        if (WaitFor(10,
                    [&] { return Alive(controller) && Run("scontrol", {"ping"}).exitCode == 0; })) {
            m_daemons.push_back(controller);
            break;
        }
        kill(static_cast<pid_t>(controller.id), SIGKILL);
        WaitChild(controller);
        std::ifstream log(folder / "log" / "slurmctld.log");
        const std::string text((std::istreambuf_iterator<char>(log)),
                               std::istreambuf_iterator<char>());
        if (attempt == 4 || text.find("Address already in use") == std::string::npos) {
            error = "slurmctld did not answer";
            return false;
        }
        fs::remove(folder / "log" / "slurmctld.log");
    }
    m_daemons.push_back(StartChild({OnPath("slurmd"), "-D", "-N", kNode, "-f", conf.string()},
                                   options, folder / "log" / "slurmd.out",
                                   folder / "log" / "slurmd.out"));
    if (!WaitFor(20, [&] {
            const ProgramResult state = Run("sinfo", {"-h", "-n", kNode, "-o", "%t"});
            return state.output == "idle\n";
        })) {
        error = "slurmd did not bring the node up";
        return false;
    }
    return true;
}

SingleNodeSlurm::~SingleNodeSlurm()
{
    Stop();
}

void SingleNodeSlurm::Stop()
{
    if (m_daemons.size() == 3) {
        Run("scancel", {"--quiet", "--full", "--user=root"});
        WaitFor(10, [&] { return Run("squeue", {"-h"}).output.empty(); });
    }
    for (auto daemon = m_daemons.rbegin(); daemon != m_daemons.rend(); ++daemon)
        if (daemon->id > 0)
            kill(static_cast<pid_t>(daemon->id), SIGTERM);
    for (Child& daemon : m_daemons) {
        if (!WaitFor(5, [&] { return !Alive(daemon); }))
            kill(static_cast<pid_t>(daemon.id), SIGKILL);
        waitpid(static_cast<pid_t>(daemon.id), nullptr, 0);
    }
    m_daemons.clear();
    // Whatever the cluster left (a step daemon, a job's processes) ends with it.
    for (const pid_t pid : Children())
        kill(pid, SIGTERM);
    WaitFor(3, [] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return Children().empty();
    });
    for (const pid_t pid : Children()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

ProgramResult SingleNodeSlurm::Run(const std::string& command,
                                   const std::vector<std::string>& args) const
{
    std::vector<std::string> argv = {OnPath(command)};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.environment = m_environment;
    return RunProgram(argv, options);
}

std::string SingleNodeSlurm::Submit(const std::vector<std::string>& args) const
{
    std::vector<std::string> parsable = {"--parsable"};
    parsable.insert(parsable.end(), args.begin(), args.end());
    const ProgramResult submitted = Run("sbatch", parsable);
    if (submitted.exitCode != 0)
        throw std::runtime_error("sbatch failed: " + submitted.errors);
    std::string job = submitted.output;
    job = job.substr(0, job.find_first_of(";\n"));
    return job;
}

bool SingleNodeSlurm::WaitUntilGone(const std::string& job, double seconds) const
{
    return WaitFor(seconds, [&] {
        const ProgramResult queue = Run("squeue", {"-h", "-j", job, "-o", "%i"});
        return queue.exitCode == 0 && queue.output.empty();
    });
}

std::map<int, std::string> SingleNodeSlurm::TaskEnds(const std::string& job) const
{
    std::map<int, std::string> ends;
    std::istringstream lines(Run("scontrol", {"show", "job", "-o", job}).output);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> fields;
        std::istringstream words(line);
        for (std::string word; words >> word;)
            if (const size_t equals = word.find('='); equals != std::string::npos)
                fields[word.substr(0, equals)] = word.substr(equals + 1);
        if (fields.count("ArrayTaskId") != 0)
            ends[std::stoi(fields["ArrayTaskId"])] = fields["JobState"] + " " + fields["ExitCode"];
    }
    return ends;
}

std::string SingleNodeSlurm::Logs() const
{
    std::string logs;
    for (const char* name :
         {"munged.log", "slurmctld.log", "slurmd.log", "slurmctld.out", "slurmd.out"}) {
        std::ifstream in(Folder() / "log" / name);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.size() > 4000)
            text = "..." + text.substr(text.size() - 4000);
        if (!text.empty())
            logs += std::string("---- ") + name + "\n" + text;
    }
    return logs;
}

} // namespace zirir::test
