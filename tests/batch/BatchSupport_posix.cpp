// The batch tests' help from the Linux system: recordings in libsndfile's containers, FIFOs, and
// an ordinary user.
#include <pwd.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "BatchSupport.h"

namespace zirir::test {

const bool kBatchRunsInItsOwnProcess = false;

void WriteWithSndfile(const std::filesystem::path& path, Kind kind, int channels, int rate,
                      const std::vector<int32_t>& samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = kind == Kind::Flac24 ? SF_FORMAT_FLAC | SF_FORMAT_PCM_24
                                       : SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    sf_writef_int(file, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
    sf_close(file);
}

void MakeFifo(const std::filesystem::path& path)
{
    if (mkfifo(path.c_str(), 0666) != 0)
        throw std::runtime_error("mkfifo failed for " + path.string());
}

void AsAnOrdinaryUser(const std::filesystem::path& directory, ChildOptions& options)
{
    const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (nobody == nullptr)
        return;
    namespace fs = std::filesystem;
    // The user may write every folder of the tree, as the one who made it would.
    fs::permissions(directory, fs::perms::all, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (entry.is_directory() && !entry.is_symlink())
            fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
    options.userId = nobody->pw_uid;
    options.groupId = nobody->pw_gid;
}

} // namespace zirir::test
