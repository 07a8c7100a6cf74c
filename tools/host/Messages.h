// What the program says: always on standard error, one line each, under the program's name; and
// the exit codes it ends with.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "system/HostSystem.h"

namespace zirir::host {

constexpr const char* kProgramName = "zirir-host";

// The exit codes besides 0; an interrupt ends the run with InterruptExitCode() (128 + signal).
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// "zirir-host: warning: TEXT\n", for a thread that queues its lines instead of writing them.
inline std::string MessageLine(const char* kind, const std::string& text)
{
    return std::string(kProgramName) + ": " + kind + text + "\n";
}

inline std::string WarningLine(const std::string& text)
{
    return MessageLine("warning: ", text);
}

enum class MessageKind { Report, Notice, Warning, Failure };

// Where the program's messages go instead of standard error while one is set: a batch gathers
// what the file mode says of each recording for its report.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void Say(MessageKind kind, const std::string& text) = 0;
};

inline MessageSink*& CurrentMessageSink()
{
    static MessageSink* sink = nullptr;
    return sink;
}

// Null returns the messages to standard error.
inline void SetMessageSink(MessageSink* sink)
{
    CurrentMessageSink() = sink;
}

inline void Say(MessageKind kind, const char* prefix, const std::string& text)
{
    if (MessageSink* sink = CurrentMessageSink())
        sink->Say(kind, text);
    else
        WriteToStandardError(MessageLine(prefix, text));
}

inline void Report(const std::string& text)
{
    Say(MessageKind::Report, "", text);
}

inline void Notice(const std::string& text)
{
    Say(MessageKind::Notice, "note: ", text);
}

inline void Warning(const std::string& text)
{
    Say(MessageKind::Warning, "warning: ", text);
}

// Returns the exit code, so that a failing step reads `return Failure(...)`.
inline int Failure(const std::string& text, int exitCode = kExitFailure)
{
    Say(MessageKind::Failure, "error: ", text);
    return exitCode;
}

// An interrupt's end of the run, said once: the interrupt's watchdog then says nothing more.
inline int InterruptFailure(const std::string& text, int exitCode)
{
    InterruptReported();
    return Failure(text, exitCode);
}

// "1 frame", "2 frames".
inline std::string Plural(int64_t count, const std::string& singular, const std::string& plural)
{
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

// "3.14" for Fixed(3.14159, 2).
inline std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A magnitude against the full scale of its samples (2^31 for the microphones, 2^15 for the
// output), in dBFS; minus infinity for silence.
inline double Dbfs(double magnitude, double fullScale)
{
    return magnitude > 0 ? 20.0 * std::log10(magnitude / fullScale) : -INFINITY;
}

// A level in dBFS to a tenth, as the summary and the batch's report write it: just under full
// scale reads 0.0, not -0.0.
inline std::string DecibelsText(double dbfs)
{
    return std::isinf(dbfs) ? "-inf" : Fixed(dbfs > -0.05 ? 0.0 : dbfs, 1);
}

// Text the user gave (a name, a path) as it goes into a message: quoted, its control characters
// written out ("\n", "\x1B"), so that the message stays one line and says what was typed.
inline std::string QuotedText(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (byte < 0x20 || byte == 0x7F) {
            const char digits[] = "0123456789ABCDEF";
            out += std::string("\\x") + digits[byte >> 4] + digits[byte & 0xF];
        } else
            out += c;
    }
    return out + "'";
}

inline std::string Quoted(const std::filesystem::path& path)
{
    return QuotedText(PathToUtf8(path));
}

} // namespace zirir::host
