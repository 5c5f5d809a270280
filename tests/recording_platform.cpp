// A stand-in for the sound layer that records what the program asks of it, so the
// program's own behaviour can be checked fast and without a sound device.
//
//   SOUNDCHECK_RECORD=path   where the calls are logged, one line each
//   SOUNDCHECK_ALERT=refuse  MessageBeep returns 0
//   SOUNDCHECK_FAIL_TONE=n   the n-th Beep (from 1) returns 0
#include "sound_api.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void record(const std::string& line)
{
    const char* path = std::getenv("SOUNDCHECK_RECORD");
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

// What has reached the file (or how much the pipe) behind stdout so far, with unprintable bytes escaped.
std::string stdout_so_far()
{
    struct stat st {};
    if (fstat(1, &st) != 0)
        return "(closed)";
    if (S_ISFIFO(st.st_mode)) {
        int unread = 0;
        ioctl(1, FIONREAD, &unread);
        return "(pipe holds " + std::to_string(unread) + " bytes)";
    }
    if (!S_ISREG(st.st_mode))
        return "(not a file)";
    const int fd = open("/proc/self/fd/1", O_RDONLY);
    if (fd < 0)
        return "(unreadable)";
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(buf[i]);
            if (c == '\n')
                out += "\\n";
            else if (c < 0x20 || c >= 0x7f || c == '\\') {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else
                out += static_cast<char>(c);
        }
    }
    close(fd);
    return "[" + out + "]";
}

int beeps = 0;

}  // namespace

BOOL MessageBeep(UINT type)
{
    const char* alert = std::getenv("SOUNDCHECK_ALERT");
    const bool refuse = alert && std::strcmp(alert, "refuse") == 0;
    record("MessageBeep " + std::to_string(type) + " -> " + (refuse ? "0" : "1"));
    return refuse ? 0 : 1;
}

BOOL Beep(DWORD frequency, DWORD duration_ms)
{
    if (++beeps == 1)
        record("stdout before first Beep " + stdout_so_far());
    const char* fail = std::getenv("SOUNDCHECK_FAIL_TONE");
    const bool failed = fail && std::atoi(fail) == beeps;
    record("Beep " + std::to_string(frequency) + " " + std::to_string(duration_ms) + " -> " +
           (failed ? "0" : "1"));
    return failed ? 0 : 1;
}
