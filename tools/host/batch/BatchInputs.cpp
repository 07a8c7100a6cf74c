// Gathering a batch's recordings and splitting them into shards.
#include "batch/BatchInputs.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include "Messages.h"
#include "system/HostSystem.h"

namespace zirir::host {

namespace {

namespace fs = std::filesystem;

// Turns a batch's arguments into one sorted list of inputs and decides which shard a key belongs
// to. A Gatherer takes the arguments in turn; files, folders and lists all end in Add or Refuse,
// which append to the same vector, so a bad argument becomes an entry with a refusal and the
// others still go on. Finish comes last: it sorts, settles inputs that share an output and gives
// the vector away. Sharding needs none of this state, only the key.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A relative path with '/' between its names, on every build.
std::string Generic(const fs::path& relative)
{
    std::string text;
    // A separator at the end yields an empty last name, so "a/" stays "a/" and NamesAFile can turn
    // it down.
    for (const fs::path& name : relative)
        text += (text.empty() ? "" : "/") + PathToUtf8(name);
    return text;
}

// An absolute path as a relative one below the root: /data/a.wav -> data/a.wav, C:\a.wav ->
// C/a.wav.
std::string BelowRoot(const fs::path& absolute)
{
    std::string root = Generic(absolute.root_name());
    // The colon of a drive and the leading separators of a network name cannot be part of a
    // folder's name in the output.
    root.erase(std::remove(root.begin(), root.end(), ':'), root.end());
    root.erase(0, root.find_first_not_of("/\\"));
    const std::string rest = Generic(absolute.relative_path());
    return root.empty() ? rest : root + "/" + rest;
}

// Looks at the first name only, so the path must be normalised: "a/../../b" shows its ".." in
// front only as "../b". An empty path counts as escaping because lexically_relative returns one
// when it finds no way between two paths.
bool Escapes(const fs::path& relative)
{
    return relative.empty() || *relative.begin() == "..";
}

// A key of names that are neither empty nor "." or "..": "/" in a list, or "a/" given for a file,
// give none.
bool NamesAFile(const std::string& key)
{
    size_t start = 0;
    for (size_t end;; start = end + 1) {
        end = key.find('/', start);
        // For the last name `end` is npos, and the length then reaches to the end of the key. "a/"
        // gives "a", then an empty name, and is turned down.
        const std::string name = key.substr(start, end - start);
        if (name.empty() || name == "." || name == "..")
            return false;
        if (end == std::string::npos)
            return true;
    }
}

// What a non-regular file at `path` is, for its refusal; empty for a file, a folder or nothing.
std::string SpecialKind(const fs::path& path)
{
    // The status follows links, so a link to a device counts as a device. A path that cannot be
    // examined falls to the default and is not refused here.
    std::error_code error;
    switch (fs::status(path, error).type()) {
    case fs::file_type::fifo:
        return "a FIFO";
    case fs::file_type::socket:
        return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
        return "a device";
    default:
        return {};
    }
}

class Gatherer {
public:
    explicit Gatherer(const GatherOptions& options) : m_options(options)
    {
        std::error_code error;
        // Walk compares folders with the output folder only if it exists, since fs::equivalent
        // reports an error for a missing path.
        m_outputExists = fs::is_directory(options.outputDirectory, error);
        m_folder = options.outputDirectory.lexically_normal();
        // "out/" normalises to itself with an empty last name; its parent path is "out". A bare
        // root such as "/" has no relative part and stays as it is.
        if (m_folder.filename().empty() && m_folder.has_relative_path())
            m_folder = m_folder.parent_path();
    }

    void Argument(const std::string& argument)
    {
        // A lone "@" is taken as a path. A file whose name starts with "@" can be given as
        // "./@name".
        if (argument.size() > 1 && argument[0] == '@') {
            List(argument.substr(1));
            return;
        }
        const fs::path path = PathFromUtf8(argument);
        std::error_code error;
        if (fs::is_directory(path, error))
            Folder(path);
        else
            Add(path, Generic(path.filename()));
    }

    std::vector<BatchInput> Finish()
    {
        // The order must not depend on how a directory happens to be listed: RefuseCollisions
        // keeps the first of two equal files, and its messages follow the order too.
        std::sort(m_inputs.begin(), m_inputs.end(), [](const BatchInput& a, const BatchInput& b) {
            return a.key != b.key ? a.key < b.key : a.source < b.source;
        });
        RefuseCollisions();
        // A member is not moved by a plain return. The gatherer is empty afterwards, so this is
        // its last use.
        return std::move(m_inputs);
    }

private:
    void Add(const fs::path& source, const std::string& key)
    {
        BatchInput input;
        input.source = source;
        input.key = key;
        // Name by name, so that the output's separators are the system's own.
        input.output = m_options.outputDirectory;
        for (const fs::path& name : PathFromUtf8(key))
            input.output /= name;
        // Only the last extension goes: with ".wav", "x/a.b.flac" becomes "x/a.b.wav". "a.flac"
        // and "a.wav" in one folder therefore meet in RefuseCollisions.
        input.output.replace_extension(PathFromUtf8(m_options.outputExtension));
        // Every output lies below the output folder, under a name of its own.
        if (!NamesAFile(key) ||
            Escapes(input.output.lexically_normal().lexically_relative(m_folder))) {
            // An empty output keeps this entry out of the comparison in RefuseCollisions.
            input.output.clear();
            input.refusal = Quoted(source) + " names no file to mirror below " +
                            Quoted(m_options.outputDirectory);
            m_inputs.push_back(std::move(input));
            return;
        }
        std::error_code error;
        const uintmax_t bytes = fs::file_size(source, error);
        // On an error file_size returns the largest uintmax_t, which would make a missing file
        // look like the biggest of the batch. The missing file itself is not refused here.
        input.bytes = error ? 0 : bytes;
        input.refusal = RefusalOfSpecialFile(source);
        m_inputs.push_back(std::move(input));
    }

    // A refused argument that gives no recording (an unreadable list, an empty folder).
    void Refuse(const std::string& argument, const std::string& reason)
    {
        // The output stays empty, so RefuseCollisions passes over the entry; the argument serves
        // as its key for sorting.
        BatchInput input;
        input.source = PathFromUtf8(argument);
        input.key = argument;
        input.refusal = reason;
        m_inputs.push_back(std::move(input));
    }

    void Folder(const fs::path& folder)
    {
        // Refusals that Walk adds count as well, so an unreadable folder is not also said to hold
        // no recordings.
        const size_t before = m_inputs.size();
        Walk(folder, fs::path());
        if (m_inputs.size() == before) {
            std::string extensions;
            for (const std::string& extension : m_options.audioExtensions)
                extensions += (extensions.empty() ? "" : " ") + extension;
            Refuse(PathToUtf8(folder),
                   Quoted(folder) + " holds no recordings (files ending in " + extensions + ")");
        }
    }

    // `folder` stays the same through the recursion while `relative` grows, and keys are made from
    // `relative` alone: "in/x/a.wav" found from "in" gets the key "x/a.wav".
    void Walk(const fs::path& folder, const fs::path& relative)
    {
        const fs::path here = folder / relative;
        std::error_code error;
        fs::directory_iterator entries(here, error);
        if (error) {
            Refuse(PathToUtf8(here),
                   "cannot read the folder " + Quoted(here) + ": " + error.message());
            return;
        }
        for (const fs::directory_entry& entry : entries) {
            const fs::path name = entry.path().filename();
            // Hidden files and folders are no recordings (the host's own temporaries among them).
            if (PathToUtf8(name).rfind('.', 0) == 0)
                continue;
            // is_directory follows links, so whether the entry is a link has to be asked
            // separately.
            const bool link = entry.is_symlink(error);
            if (entry.is_directory(error)) {
                // A linked folder is not followed (it may lead back up), nor the outputs' folder.
                if (!link && !(m_outputExists &&
                               fs::equivalent(entry.path(), m_options.outputDirectory, error)))
                    Walk(folder, relative / name);
                continue;
            }
            // "A.WAV" matches ".wav"; the set must hold its extensions in lower case, as only the
            // file's side is lowered.
            if (m_options.audioExtensions.count(Lower(PathToUtf8(name.extension()))) != 0)
                Add(entry.path(), Generic(relative / name));
        }
    }

    void List(const std::string& listArgument)
    {
        std::vector<std::string> lines;
        fs::path folder;
        // For standard input `folder` stays empty, so entries are relative to the current
        // directory.
        if (listArgument == "-") {
            if (m_options.standardInput != nullptr)
                lines = Lines(*m_options.standardInput);
        } else {
            const fs::path list = PathFromUtf8(listArgument);
            std::error_code error;
            // The status is read before opening because on some systems a directory can be opened
            // as a stream. Anything else that exists is tried, a FIFO too, since a shell may pass
            // a list that way.
            const fs::file_status status = fs::status(list, error);
            std::ifstream in;
            if (!fs::is_directory(status) && fs::exists(status))
                in.open(list, std::ios::binary);
            if (!in.is_open()) {
                const std::string why = !fs::exists(status)        ? "no such file"
                                        : fs::is_directory(status) ? "it is a directory"
                                                                   : "it cannot be opened";
                Refuse("@" + listArgument, "cannot read the list " + Quoted(list) + ": " + why);
                return;
            }
            lines = Lines(in);
            folder = list.parent_path();
        }
        std::error_code error;
        const fs::path absoluteFolder =
            fs::absolute(folder.empty() ? "." : folder, error).lexically_normal();
        for (const std::string& line : lines) {
            const fs::path entry = PathFromUtf8(line);
            // A path from a Windows drive's root (\data\a.wav) is no list folder's either.
            const bool rooted = entry.has_root_path();
            const fs::path source =
                rooted || folder.empty() ? entry : (folder / entry).make_preferred();
            // Within the list's folder the output mirrors the entry; elsewhere its whole path.
            fs::path relative = rooted ? fs::path() : entry.lexically_normal();
            // An entry that is rooted or climbs out gets a second try by its absolute path. With a
            // list in /data/lists, "/data/lists/x/a.wav" still gives the key "x/a.wav", while
            // "../a.wav" lies outside and gives "data/a.wav".
            if (Escapes(relative)) {
                const fs::path absolute = (absoluteFolder / entry).lexically_normal();
                relative = absolute.lexically_relative(absoluteFolder);
                if (Escapes(relative)) {
                    Add(source, BelowRoot(absolute));
                    continue;
                }
            }
            Add(source, Generic(relative));
        }
    }

    static std::vector<std::string> Lines(std::istream& in)
    {
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // Lists with Windows line ends name the same files; without this the '\r' would become
            // part of the name. Spaces are kept, as they may belong to it.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                lines.push_back(line);
        }
        return lines;
    }

    // Two inputs that would give one output are both refused, each naming the other; the same
    // file reached twice (a folder and a file in it) is one input.
    void RefuseCollisions()
    {
        // Maps an output's name to the index of the first input that claims it.
        std::map<std::string, size_t> first;
        std::vector<bool> duplicate(m_inputs.size(), false);
        for (size_t i = 0; i < m_inputs.size(); ++i) {
            BatchInput& input = m_inputs[i];
            if (input.output.empty())
                continue;
            std::string name = PathToUtf8(input.output.lexically_normal());
            if (m_options.namesIgnoreCase)
                name = Lower(name);
            const auto [at, isNew] = first.emplace(name, i);
            if (isNew)
                continue;
            BatchInput& other = m_inputs[at->second];
            std::error_code error;
            // The comparison is by path text, not by file identity, so a link and its target count
            // as two inputs.
            if (fs::absolute(input.source, error).lexically_normal() ==
                fs::absolute(other.source, error).lexically_normal()) {
                duplicate[i] = true;
                continue;
            }
            const std::string both = " would be written to " + Quoted(input.output) + "; ";
            input.refusal = Quoted(input.source) + " and " + Quoted(other.source) + both +
                            "neither is processed";
            // With three inputs for one output the first keeps the message naming the second, and
            // the third names the first.
            if (other.refusal.empty())
                other.refusal = Quoted(other.source) + " and " + Quoted(input.source) + both +
                                "neither is processed";
        }
        size_t kept = 0;
        // Closes the gaps in order: if entry 1 of four is a duplicate, 2 and 3 move to 1 and 2.
        // The index test spares an entry from being moved onto itself.
        for (size_t i = 0; i < m_inputs.size(); ++i)
            if (!duplicate[i] && kept++ != i)
                m_inputs[kept - 1] = std::move(m_inputs[i]);
        m_inputs.resize(kept);
    }

    const GatherOptions& m_options;
    bool m_outputExists = false;
    fs::path m_folder; // the output folder, without a separator at its end
    std::vector<BatchInput> m_inputs;
};

} // namespace

std::string RefusalOfSpecialFile(const fs::path& source)
{
    const std::string kind = SpecialKind(source);
    return kind.empty() ? kind
                        : "cannot read " + Quoted(source) + ": it is " + kind + ", not a file";
}

std::vector<BatchInput> GatherInputs(const std::vector<std::string>& arguments,
                                     const GatherOptions& options)
{
    Gatherer gatherer(options);
    for (const std::string& argument : arguments)
        gatherer.Argument(argument);
    return gatherer.Finish();
}

bool InShard(const std::string& key, const Shard& shard)
{
    // FNV-1a: the same on every machine and build, unlike std::hash.
    uint64_t hash = 14695981039346656037ull;
    // Bytes are taken as unsigned, or names beyond ASCII would hash differently where char is
    // signed.
    for (const unsigned char c : key) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // `count` must not be 0, which ParseShard ensures. The default shard, 0 of 1, takes every key.
    return hash % shard.count == shard.index;
}

bool ParseShard(const std::string& text, Shard& shard, std::string& error)
{
    const size_t slash = text.find('/');
    const auto number = [](const std::string& digits, uint64_t& value) {
        // Nine digits at most, so that stoull cannot overflow and the value fits the 32 bits of a
        // Shard. Signs and spaces fail the digit test, as does the second slash of "1/2/3".
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; }))
            return false;
        value = std::stoull(digits);
        return true;
    };
    uint64_t index = 0;
    uint64_t count = 0;
    if (slash == std::string::npos || !number(text.substr(0, slash), index) ||
        !number(text.substr(slash + 1), count)) {
        error = "'" + text + "' is no shard: give I/N, part I of N counted from 0 (0/4 to 3/4)";
        return false;
    }
    if (count == 0 || index >= count) {
        error = "'" + text + "' is no shard: I must be 0 to N-1 (" +
                (count == 0 ? std::string("N is 0")
                            : "0/" + std::to_string(count) + " to " + std::to_string(count - 1) +
                                  "/" + std::to_string(count)) +
                ")";
        return false;
    }
    // `shard` is written only once both numbers have passed, so a failed call leaves it as it was.
    shard.index = static_cast<uint32_t>(index);
    shard.count = static_cast<uint32_t>(count);
    return true;
}

} // namespace zirir::host
