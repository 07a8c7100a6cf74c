// A Slurm cluster of one node on this machine, started and stopped by a test: munged with a key and
// socket of its own, slurmctld and slurmd with a generated slurm.conf (one node of this machine's
// CPUs, proctrack/linuxproc, ports of their own on the loopback address), everything in a
// temporary folder. slurmd runs as the first process of a PID namespace of its own where the
// system allows one, so that the step daemons and jobs it starts end when it ends; every daemon
// ends with the test process, however that ends; and what is left at the end is found by its
// SLURM_CONF and killed, so that nothing of the cluster outlives the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Files.h"

namespace zirir::test {

class SingleNodeSlurm {
public:
    // Null with `whyNot` set when this machine cannot run it (no root, Slurm or munge not
    // installed); throws with the daemons' logs when it should start and does not.
    static std::unique_ptr<SingleNodeSlurm> Start(std::string& whyNot);
    // Cancels every job, stops the daemons and ends every process they left.
    ~SingleNodeSlurm();
    SingleNodeSlurm(const SingleNodeSlurm&) = delete;
    SingleNodeSlurm& operator=(const SingleNodeSlurm&) = delete;

    // A client command (sbatch, squeue, scancel, scontrol) against this cluster.
    ProgramResult Run(const std::string& command, const std::vector<std::string>& args) const;
    // sbatch --parsable ARGS: the job's id.
    std::string Submit(const std::vector<std::string>& args) const;
    // Waits until no task of the job is pending or running; false after `seconds`.
    bool WaitUntilGone(const std::string& job, double seconds) const;
    // Each task of an array job that has ended: its index -> "STATE EXITCODE" ("COMPLETED 0:0").
    std::map<int, std::string> TaskEnds(const std::string& job) const;

    const std::filesystem::path& Folder() const { return m_folder.Path(); }
    // The daemons' logs, for a failure's message.
    std::string Logs() const;

private:
    SingleNodeSlurm() = default;
    bool StartDaemons(std::string& error);
    // slurmctld and slurmd on ports of their own; false with `error`, and `portTaken` where
    // another program took one of them first.
    bool StartScheduler(std::string& error, bool& portTaken);
    Child StartDaemon(const std::vector<std::string>& argv, const std::string& log) const;
    // Stops one daemon: SIGTERM, and SIGKILL after five seconds.
    void StopDaemon(Child& daemon, pid_t signalled);
    // slurmd's process, which the namespace's starter runs.
    pid_t NodeDaemon() const;
    void Stop();

    TempDir m_folder;
    Child m_munged, m_controller, m_node;
    bool m_ownNamespace = false; // slurmd in a PID namespace of its own
    std::vector<std::pair<std::string, std::string>> m_environment;
};

} // namespace zirir::test
