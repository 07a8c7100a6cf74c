// Preloaded into the host: an fsync of a file under ZIRIR_TEST_SLOW_SYNC_DIR first creates the
// file ZIRIR_TEST_SLOW_SYNC_MARKER, then takes 30 s whatever signals come, as a disk that is slow
// to flush holds a process; the tests signal the host while it waits there.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

bool Under(int descriptor, const char* folder)
{
    char path[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    const ssize_t n = readlink(self.c_str(), path, sizeof path - 1);
    return n > 0 && std::strncmp(path, folder, std::strlen(folder)) == 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int descriptor)
{
    using Sync = int (*)(int);
    static const Sync real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fsync"));
    const char* folder = std::getenv("ZIRIR_TEST_SLOW_SYNC_DIR");
    const char* marker = std::getenv("ZIRIR_TEST_SLOW_SYNC_MARKER");
    if (folder != nullptr && marker != nullptr && Under(descriptor, folder)) {
        const int saved = errno;
        close(open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        timespec left{30, 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        errno = saved;
    }
    return real(descriptor);
}
