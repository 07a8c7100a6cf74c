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

// Where the system's ephemeral ports begin: the ports it hands to outgoing connections, which a
// daemon's port must stay below.
int EphemeralPortsStart()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int start = 0;
    return in >> start && start > 2048 ? start : 32768;
}

// Two neighbouring ports nothing listens on, below the ephemeral ones, chosen at random so that
// runs side by side differ.
int FreePorts()
{
    const std::set<int> taken = ListeningPorts();
    const int end = EphemeralPortsStart() - 2;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(std::min(10000, end / 2), end);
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

// Every child of process `pid`: for this process, its own and the orphans it reaps.
std::vector<pid_t> Children(const std::string& pid = "self")
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", error)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;)
            children.push_back(child);
    }
    return children;
}

// The processes whose environment holds `variable` (NAME=VALUE): those of a cluster's jobs and
// daemons, wherever they were left.
std::vector<pid_t> ProcessesWith(const std::string& variable)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        for (std::string text; std::getline(in, text, '\0');)
            if (text == variable) {
                found.push_back(std::stoi(name));
                break;
            }
    }
    return found;
}

// Whether the system lets a process start a PID namespace of its own with its own /proc.
bool OwnPidNamespaces()
{
    return RunProgram({OnPath("unshare"), "--pid", "--fork", "--kill-child", "--mount-proc",
                       OnPath("true")})
               .exitCode == 0;
}

bool LogHolds(const fs::path& log, const std::string& text)
{
    std::ifstream in(log);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(text) != std::string::npos;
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
    // Slurm's step daemons detach from slurmd: where slurmd cannot have a PID namespace, this
    // process reaps them, and ends any that stays.
    slurm->m_ownNamespace = OwnPidNamespaces();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string error;
    if (!slurm->StartDaemons(error))
        throw std::runtime_error("Slurm did not start: " + error + "\n" + slurm->Logs());
    return slurm;
}

Child SingleNodeSlurm::StartDaemon(const std::vector<std::string>& argv,
                                   const std::string& log) const
{
    ChildOptions options;
    // So that what is left of them at the end can be found.
    options.environment = m_environment;
    options.endsWithParent = true;
    return StartChild(argv, options, Folder() / "log" / log, Folder() / "log" / log);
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

    const fs::path conf = folder / "slurm.conf";
    m_environment = {{"SLURM_CONF", conf.string()}};
    const fs::path socket = folder / "munge" / "socket";
    m_munged =
        StartDaemon({OnPath("munged"), "--foreground", "--force", "--socket=" + socket.string(),
                     "--key-file=" + (folder / "munge" / "key").string(),
                     "--pid-file=" + (folder / "munge" / "pid").string(),
                     "--seed-file=" + (folder / "munge" / "seed").string(),
                     "--log-file=" + (folder / "log" / "munged.log").string()},
                    "munged.out");
    if (!WaitFor(10, [&] {
            return RunProgram({OnPath("munge"), "--socket=" + socket.string(), "--no-input"})
                       .exitCode == 0;
        })) {
        error = "munged did not answer";
        return false;
    }

    // Another program may take a port between its choice and the daemon's bind: then both
    // daemons start again on others.
    for (int attempt = 0;; ++attempt) {
        WriteText(conf, Conf(folder, FreePorts()));
        bool portTaken = false;
        if (StartScheduler(error, portTaken))
            return true;
        StopDaemon(m_node, NodeDaemon());
        StopDaemon(m_controller, static_cast<pid_t>(m_controller.id));
        if (!portTaken || attempt == 4)
            return false;
        for (const char* log : {"slurmctld.log", "slurmd.log"})
            fs::remove(folder / "log" / log);
    }
}

bool SingleNodeSlurm::StartScheduler(std::string& error, bool& portTaken)
{
    const fs::path& folder = Folder();
    const std::string conf = (folder / "slurm.conf").string();
    const auto taken = [&](const char* log) {
        return LogHolds(folder / "log" / log, "Address already in use");
    };
    m_controller = StartDaemon({OnPath("slurmctld"), "-D", "-i", "-f", conf}, "slurmctld.out");
    // Until it answers, or ends (a port taken, a refused configuration).
    bool answers = false;
    WaitFor(10, [&] {
        answers = Alive(m_controller) && Run("scontrol", {"ping"}).exitCode == 0;
        return answers || !Alive(m_controller);
    });
    if (!answers) {
        error = "slurmctld did not answer";
        portTaken = taken("slurmctld.log");
        return false;
    }
    std::vector<std::string> node = {OnPath("slurmd"), "-D", "-N", kNode, "-f", conf};
    if (m_ownNamespace)
        node.insert(node.begin(),
                    {OnPath("unshare"), "--pid", "--fork", "--kill-child", "--mount-proc"});
    m_node = StartDaemon(node, "slurmd.out");
    bool idle = false;
    WaitFor(20, [&] {
        idle = Alive(m_node) && Run("sinfo", {"-h", "-n", kNode, "-o", "%t"}).output == "idle\n";
        return idle || !Alive(m_node);
    });
    if (!idle) {
        error = "slurmd did not bring the node up";
        portTaken = taken("slurmd.log");
        return false;
    }
    return true;
}

pid_t SingleNodeSlurm::NodeDaemon() const
{
    if (!m_ownNamespace || m_node.id <= 0)
        return static_cast<pid_t>(m_node.id);
    const std::vector<pid_t> children = Children(std::to_string(m_node.id));
    return children.empty() ? -1 : children.front();
}

void SingleNodeSlurm::StopDaemon(Child& daemon, pid_t signalled)
{
    if (daemon.id <= 0)
        return;
    if (signalled > 0)
        kill(signalled, SIGTERM);
    if (!WaitFor(5, [&] { return !Alive(daemon); })) {
        // slurmd first: in its namespace the kernel then ends everything it started.
        if (signalled > 0)
            kill(signalled, SIGKILL);
        kill(static_cast<pid_t>(daemon.id), SIGKILL);
    }
    WaitChild(daemon);
    daemon = Child();
}

SingleNodeSlurm::~SingleNodeSlurm()
{
    Stop();
}

// In order: no job left, so that no step starts while the daemons stop; the controller, which
// launches them; the node; munge.
void SingleNodeSlurm::Stop()
{
    if (m_controller.id > 0 && m_node.id > 0) {
        Run("scancel", {"--quiet", "--full", "--user=root"});
        WaitFor(10, [&] { return Run("squeue", {"-h"}).output.empty(); });
    }
    StopDaemon(m_controller, static_cast<pid_t>(m_controller.id));
    StopDaemon(m_node, NodeDaemon());
    StopDaemon(m_munged, static_cast<pid_t>(m_munged.id));
    // Whatever the cluster left (a step daemon, a job's processes) ends with it.
    const std::string conf = "SLURM_CONF=" + (Folder() / "slurm.conf").string();
    WaitFor(5, [&] {
        const std::vector<pid_t> left = ProcessesWith(conf);
        for (const pid_t pid : left)
            kill(pid, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return left.empty();
    });
    for (const pid_t pid : Children()) {
        kill(pid, SIGTERM);
    }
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
