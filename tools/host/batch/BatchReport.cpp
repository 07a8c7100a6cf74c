// The report's rows as text.
#include "batch/BatchReport.h"

#include <cmath>
#include <cstdlib>

#include "Messages.h"

namespace zirir::host {

namespace {

// Turns report rows into tab-separated text and back. FormatRow escapes the free text, so that a
// raw tab or line end is always a separator, and ParseRow undoes this through SplitFields.
// ParseRows keeps only lines that parse, which drops the header, whose third field is no status,
// as well as a last line cut short. Unknown numbers travel as empty fields.
const char* StatusText(RowStatus status)
{
    switch (status) {
    case RowStatus::Done:
        return "done";
    case RowStatus::Skipped:
        return "skipped";
    case RowStatus::Failed:
        return "failed";
    }
    return "";
}

// A negative value stands for unknown and becomes an empty field, which ReadNumber turns back into
// -1.
std::string Number(double value, int decimals)
{
    return value < 0 ? std::string() : Fixed(value, decimals);
}

std::string PeakText(double dbfs)
{
    return std::isnan(dbfs) ? std::string() : DecibelsText(dbfs);
}

bool ReadNumber(const std::string& text, double& value)
{
    if (text.empty()) {
        value = -1;
        return true;
    }
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The number must fill the whole field: "1.5x" fails, and so does text without a number.
    return end != text.c_str() && *end == 0;
}

} // namespace

const char* const kReportHeader =
    "input\toutput\tstatus\taudio_seconds\tblocks\tpeak_dbfs\twall_seconds\treason\n";

std::string ReportFileName(const Shard& shard)
{
    // Index and count are both in the name, so shards sharing a folder write different files, such
    // as "batch-report.shard-0-of-4.tsv".
    if (shard.count == 1)
        return "batch-report.tsv";
    return "batch-report.shard-" + std::to_string(shard.index) + "-of-" +
           std::to_string(shard.count) + ".tsv";
}

std::string EscapeField(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        // The backslash is doubled too, or the "\t" in a path like C:\temp would be read back as a
        // tab.
        case '\\':
            escaped += "\\\\";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\r':
            escaped += "\\r";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::vector<std::string> SplitFields(const std::string& line)
{
    // Starting with one field, n tabs give n + 1 fields, and empty ones in between or at the end
    // are kept.
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            // Any other escaped character stands for itself, which is how a doubled backslash
            // becomes one again.
            fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else if (c != '\n') {
            fields.back() += c;
        }
    }
    return fields;
}

std::string FormatRow(const ReportRow& row)
{
    return EscapeField(row.input) + "\t" + EscapeField(row.output) + "\t" + StatusText(row.status) +
           "\t" + Number(row.audioSeconds, 3) + "\t" +
           (row.blocks < 0 ? std::string() : std::to_string(row.blocks)) + "\t" +
           PeakText(row.peakDbfs) + "\t" + Number(row.wallSeconds, 3) + "\t" +
           EscapeField(row.reason) + "\n";
}

bool ParseRow(const std::string& line, ReportRow& row)
{
    const std::vector<std::string> fields = SplitFields(line);
    // A row without its line end was cut short, even if it has eight fields: its reason may be
    // incomplete.
    if (fields.size() != 8 || line.empty() || line.back() != '\n')
        return false;
    row = ReportRow();
    row.input = fields[0];
    row.output = fields[1];
    if (fields[2] == "done")
        row.status = RowStatus::Done;
    else if (fields[2] == "skipped")
        row.status = RowStatus::Skipped;
    else if (fields[2] == "failed")
        row.status = RowStatus::Failed;
    else
        return false;
    // Read as a double, which holds whole numbers exactly up to 2^53. An empty field gives -1,
    // which FormatRow writes as empty again.
    double blocks = 0;
    if (!ReadNumber(fields[3], row.audioSeconds) || !ReadNumber(fields[4], blocks) ||
        !ReadNumber(fields[6], row.wallSeconds))
        return false;
    row.blocks = static_cast<int64_t>(blocks);
    // An empty peak keeps the row's default; ReadNumber would make it -1, which is a possible
    // level.
    if (fields[5] == "-inf")
        row.peakDbfs = -INFINITY;
    else if (!fields[5].empty() && !ReadNumber(fields[5], row.peakDbfs))
        return false;
    row.reason = fields[7];
    return true;
}

std::vector<ReportRow> ParseRows(const std::string& text)
{
    std::vector<ReportRow> rows;
    // Text after the last line end is not looked at. The line end is passed along because ParseRow
    // requires it.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        ReportRow row;
        if (ParseRow(text.substr(start, end + 1 - start), row))
            rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ReportRow> ReportFile::Rows() const
{
    return ParseRows(Text());
}

std::filesystem::path ReportFile::Beside(const char* suffix) const
{
    // The leading dot also makes Walk pass over the file when the folder is searched for
    // recordings.
    return m_path.parent_path() / PathFromUtf8("." + PathToUtf8(m_path.filename()) + suffix);
}

std::string ReportText(const std::vector<ReportRow>& rows)
{
    std::string text = kReportHeader;
    for (const ReportRow& row : rows)
        text += FormatRow(row);
    return text;
}

} // namespace zirir::host
