// Puts the process in shape before anything else runs: the sound libraries open sockets
// and files, and nothing of theirs may end up where the verdict is written or on stderr.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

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

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The files libpulse reads its client settings from: PULSE_CLIENTCONFIG, else the user's
// client.conf, else the machine's; with the snippets in the chosen file's ".d" folder.
std::vector<std::string> client_conf_files(const std::string& pulse_home)
{
    std::string chosen = env("PULSE_CLIENTCONFIG");
    if (chosen.empty())
        chosen = exists(pulse_home + "/client.conf") ? pulse_home + "/client.conf" : "/etc/pulse/client.conf";
    std::vector<std::string> files{chosen};
    if (DIR* dir = opendir((chosen + ".d").c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
                files.push_back(chosen + ".d/" + name);
        }
        closedir(dir);
    }
    return files;
}

// Whether the user's or the machine's client settings name a server or a cookie of their
// own (or include other files, which are not followed here).
bool client_conf_names_server_or_cookie(const std::string& pulse_home)
{
    for (const auto& file : client_conf_files(pulse_home)) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] == '#' || line[start] == ';')
                continue;
            for (const char* key : {"default-server", "auto-connect-", "cookie-file", ".include"})
                if (line.compare(start, std::char_traits<char>::length(key), key) == 0)
                    return true;
        }
    }
    return false;
}

// libpulse, in every client of the process (the tones' own, ALSA's probe of whether a server
// runs and its pulse plugin, libcanberra's pulse backend), would otherwise leave behind what
// a run does not need, and start a server where the machine's settings allow it (autospawn,
// which ALSA's probe and libcanberra do not turn off):
// - with no server named, it makes its runtime folder ($XDG_RUNTIME_DIR/pulse, or without
//   XDG_RUNTIME_DIR a folder /tmp/pulse-* and its link in ~/.config/pulse) to look for the
//   session's server there, and starts a server if none answers. Named in PULSE_SERVER, the
//   same places are tried, and nothing is made or started: a server of the user's that runs
//   without XDG_RUNTIME_DIR is found through the link it made itself;
// - with no cookie anywhere, it creates ~/.config/pulse/cookie, a random one that no running
//   server knows: a cookie of zeros (PULSE_COOKIE=/dev/zero) is as good, and makes no file.
// Where DISPLAY is set (the X11 session may publish a server and its cookie) or the client
// settings name a server or a cookie, libpulse is left to its own rules.
void keep_libpulse_to_what_it_needs()
{
    std::string home = env("HOME");
    if (home.empty()) {
        if (const passwd* user = getpwuid(getuid()); user && user->pw_dir)
            home = user->pw_dir;
    }
    if (home.empty() || !env("DISPLAY").empty())
        return;
    const std::string config = env("XDG_CONFIG_HOME");
    const std::string pulse_home = (config.empty() ? home + "/.config" : config) + "/pulse";
    if (client_conf_names_server_or_cookie(pulse_home))
        return;
    if (env("PULSE_SERVER").empty()) {
        std::string user_socket;
        if (!env("PULSE_RUNTIME_PATH").empty()) {
            user_socket = env("PULSE_RUNTIME_PATH") + "/native";
        } else if (!env("XDG_RUNTIME_DIR").empty()) {
            user_socket = env("XDG_RUNTIME_DIR") + "/pulse/native";
        } else {
            std::ifstream id_file("/etc/machine-id");
            std::string id;
            if (!(id_file >> id)) {
                std::ifstream dbus_id("/var/lib/dbus/machine-id");
                dbus_id >> id;
            }
            for (const auto& folder : {pulse_home, home + "/.pulse"})
                if (!id.empty() && user_socket.empty() && exists(folder + "/" + id + "-runtime"))
                    user_socket = folder + "/" + id + "-runtime/native";
        }
        const std::string servers =
            (user_socket.empty() ? "" : "unix:" + user_socket + " ") + "unix:/var/run/pulse/native";
        setenv("PULSE_SERVER", servers.c_str(), 1);
    }
    if (env("PULSE_COOKIE").empty() && !exists(pulse_home + "/cookie") && !exists(home + "/.pulse-cookie") &&
        !exists(home + "/.pulse/cookie"))
        setenv("PULSE_COOKIE", "/dev/zero", 1);
}

// libcanberra keeps a cache of where it found each theme sound
// (~/.cache/event-sound-cache.tdb.*, whatever canberra.cache-control says, which is about
// the server's sample cache): a run looks the sound up once and needs none. It takes the
// cache's folder from XDG_CACHE_HOME or HOME alone; one that cannot be made turns it off.
// The only other reader is GStreamer, where libcanberra's gstreamer backend is installed and
// plays (no server, no ALSA device): its registry of plugins is then not kept either.
void keep_libcanberra_from_caching()
{
    setenv("XDG_CACHE_HOME", "/dev/null", 1);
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
    keep_libpulse_to_what_it_needs();
    keep_libcanberra_from_caching();
}

}  // namespace
