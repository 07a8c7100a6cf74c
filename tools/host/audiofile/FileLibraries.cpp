// The functions of AudioIo.h over this build's table of audio file libraries.
#include "audiofile/FileLibraries.h"

#include <algorithm>
#include <cctype>

namespace zirir::host {

namespace {

// Chooses an audio library for a file and passes the work to it through the function pointers in
// its FileLibrary row. Reading goes by content: the libraries are tried in table order until one
// opens the file, and the extension only decides whose error is reported. Writing goes by name and
// container: ContainerForName turns the output's extension into a container, and the writer and
// its frame limit then both come from the first row listing that container, so the two agree.
std::string LowerExtension(const std::filesystem::path& path)
{
    std::string extension = PathToUtf8(path.extension());
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // the bytes of a non-ASCII UTF-8 name can be.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// The first library that writes `container`; null when none does.
const FileLibrary* WriterOf(Container container)
{
    for (const FileLibrary& library : FileLibraries())
        for (const auto& written : library.writes)
            if (written.second == container)
                return &library;
    return nullptr;
}

} // namespace

std::unique_ptr<AudioReader> OpenAudioReaderWith(const std::vector<FileLibrary>& libraries,
                                                 const std::filesystem::path& path,
                                                 std::string& error)
{
    std::vector<std::string> errors;
    for (const FileLibrary& library : libraries) {
        // The entry is added before the call, so errors[i] belongs to libraries[i] in the search
        // below.
        errors.emplace_back();
        if (std::unique_ptr<AudioReader> reader = library.open(path, errors.back()))
            return reader;
    }
    // Needs at least one library, since front() of an empty vector is undefined. This is the
    // fallback when no library claims the extension.
    error = errors.front();
    if (libraries.size() > 1) {
        const std::string extension = LowerExtension(path);
        for (size_t i = 0; i < libraries.size(); ++i)
            if (libraries[i].readExtensions().count(extension) > 0) {
                error = errors[i];
                break;
            }
    }
    return nullptr;
}

std::unique_ptr<AudioReader> OpenAudioReader(const std::filesystem::path& path, std::string& error)
{
    return OpenAudioReaderWith(FileLibraries(), path, error);
}

std::set<std::string> AudioFileExtensions()
{
    std::set<std::string> extensions;
    for (const FileLibrary& library : FileLibraries())
        for (const std::string& extension : library.readExtensions())
            extensions.insert(extension);
    return extensions;
}

// On failure `container` is left as it was and `error` lists the endings that would have worked,
// for example ".wav or .flac".
bool ContainerForName(const std::filesystem::path& path, Container& container, std::string& error)
{
    const std::string extension = LowerExtension(path);
    std::vector<std::string> names;
    bool wavOnly = true;
    for (const FileLibrary& library : FileLibraries())
        for (const auto& [name, written] : library.writes) {
            if (extension == name) {
                container = written;
                return true;
            }
            // Two libraries may write the same extension; the message names it once.
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
            wavOnly = wavOnly && written == Container::Wav;
        }
    error = "the output's name must end in ";
    for (size_t i = 0; i < names.size(); ++i)
        error += (i > 0 ? " or " : "") + names[i];
    if (wavOnly)
        error += " (this build writes WAV only)";
    return false;
}

std::unique_ptr<AudioWriter> CreateAudioWriter(StagedFile& file, const OutputFormat& format,
                                               std::string& error)
{
    const FileLibrary* library = WriterOf(format.container);
    if (library == nullptr) {
        error = "this build writes no such file";
        return nullptr;
    }
    return library->create(file, format, error);
}

// Zero means that no library here writes the container, the case in which CreateAudioWriter fails.
int64_t MostOutputFrames(const OutputFormat& format)
{
    const FileLibrary* library = WriterOf(format.container);
    return library != nullptr ? library->mostFrames(format) : 0;
}

} // namespace zirir::host
