// The batch's recordings on Windows: one after another in this process. The library's dump folder
// is C:\KORVDll_dump for every process, so more processes would only wait for each other's dump
// seconds; each recording waits for a free second, as single runs do.
#include "batch/Workers.h"

#include "Messages.h"

namespace zirir::host {

const char* const kHowABatchRuns =
    "This build runs the recordings one after another in this process: every process shares\n"
    "the library's dump folder C:\\KORVDll_dump. The library's texts stay on standard output.";

int DefaultJobs(size_t)
{
    return 1;
}

std::string DefaultJobsText()
{
    return "this build runs one recording after another";
}

int MostJobs(int, std::string& why)
{
    why = "this build runs the recordings one after another in this process: every process shares "
          "the library's dump folder C:\\KORVDll_dump";
    return 1;
}

int RunRecordings(const BatchSettings& settings, ReportFile& report, const WorkPlan& plan,
                  BatchListener& listener)
{
    SayWhereTheDumpsGo(settings, DumpDirectory(), "");
    RecordingRunner runner(settings, report, [](int64_t, std::string&) { return true; });
    for (const size_t index : plan.order) {
        if (Interrupted())
            break;
        const BatchInput& input = (*plan.inputs)[index];
        const RecordingResult result = runner.Run(input);
        if (!listener.Finished(input, result) || Interrupted())
            break;
        listener.Tick();
    }
    return 1;
}

} // namespace zirir::host
