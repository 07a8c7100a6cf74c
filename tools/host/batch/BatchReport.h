// The batch's report: a tab-separated file with one row per input as it finishes, appended row by
// row so that a killed batch keeps the rows of what it finished.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "batch/BatchInputs.h"

namespace zirir::host {

enum class RowStatus { Done, Skipped, Failed };

struct ReportRow {
    std::string input;  // as given or found
    std::string output; // empty for an input that gives none (an empty folder)
    RowStatus status = RowStatus::Done;
    // What was processed; known for done rows only (negative: unknown).
    double audioSeconds = -1;
    int64_t blocks = -1;
    double peakDbfs = NAN; // of the output; minus infinity for silence
    double wallSeconds = -1;
    std::string reason; // of a failure, in the file mode's words
};

// "batch-report.tsv", or "batch-report.shard-2-of-4.tsv" for a shard, so that the shards of one
// output folder on a shared file system never write one file.
std::string ReportFileName(const Shard& shard);

// The first line of every report.
extern const char* const kReportHeader;

// One line, with its line end; tabs, line ends and backslashes within a field are written as
// \t, \n, \r and \\.
std::string FormatRow(const ReportRow& row);
// False for a line that is no row (the header, a line cut short).
bool ParseRow(const std::string& line, ReportRow& row);
// The rows of a report's text; a last line without its end, cut short by a kill, is none.
std::vector<ReportRow> ParseRows(const std::string& text);
// The header and `rows`.
std::string ReportText(const std::vector<ReportRow>& rows);

// Fields of a line as FormatRow writes them, and back; also the workers' messages.
std::string EscapeField(const std::string& text);
std::vector<std::string> SplitFields(const std::string& line);

// The report file of one batch, held against a second batch on the same folder and shard by a
// lock file beside it (".batch-report.tsv.lock").
class ReportFile {
public:
    // Opens or creates it; null with `error` when it cannot be written or another batch holds it.
    static std::unique_ptr<ReportFile> Open(const std::filesystem::path& path, std::string& error);
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // The rows it holds.
    std::vector<ReportRow> Rows() const;
    // Makes it hold the header and `rows` only (what a batch started again keeps): a new file
    // (".batch-report.tsv.new"), made durable, takes the report's name, so that however the batch
    // ends the report holds the old rows or the new. Nothing is written when they are the same.
    bool Rewrite(const std::vector<ReportRow>& rows, std::string& error);
    // One row at its end, in one write (also from a worker process that shares the file).
    bool Append(const ReportRow& row, std::string& error);
    const std::filesystem::path& Path() const { return m_path; }

private:
    ReportFile(std::filesystem::path path, intptr_t lock) : m_path(std::move(path)), m_lock(lock) {}
    // A name beside the report: "." + its name + `suffix`.
    std::filesystem::path Beside(const char* suffix) const;
    std::string Text() const;

    std::filesystem::path m_path;
    intptr_t m_lock;        // the lock file, held while the report is this batch's
    intptr_t m_handle = -1; // the report
};

} // namespace zirir::host
