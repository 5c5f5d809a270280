// Puts the process in shape before anything else runs: the sound libraries open sockets
// and files, and nothing of theirs may end up where the verdict is written or on stderr.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#ifdef SOUNDCHECK_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// A closed descriptor 0, 1 or 2 would be taken by the next file or socket opened, and the
// verdict line would be written into it: fill any gap with /dev/null.
void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

// The program writes nothing on stderr, and the sound libraries write there on their own
// (libpulse when it runs out of descriptors or memory, or finds no home for its settings):
// point it at /dev/null. A sanitizer build keeps its reports on the real stderr.
void silence_stderr()
{
#ifdef SOUNDCHECK_SANITIZED
    const int reports = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (reports >= 0)
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(reports)));
#endif
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 2);
        close(null);
    }
}

// ALSA prints its errors by itself; we report through the verdict alone.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

__attribute__((constructor(101))) void prepare_process()
{
    open_standard_descriptors();
    silence_stderr();
    // A reader that went away must not end the run: the failed write is simply ignored.
    std::signal(SIGPIPE, SIG_IGN);
    snd_lib_error_set_handler(quiet_alsa_errors);
}

}  // namespace
