#include "mount_watchdog.h"

#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

extern char **environ;

namespace mount_watchdog {

namespace {

// The watchdog: a shell reading "+point" and "-point" lines, each byte of the point written
// as an octal escape (so that no blank, line end or quote can confuse it). When its input
// closes it detaches what is still up; signals of the terminal or the session do not stop it.
constexpr const char *kScript = R"sh(trap '' INT TERM HUP QUIT PIPE
live=
while IFS= read -r record; do
    case $record in
    +*) live="$live ${record#+}" ;;
    -*) gone=${record#-}; kept=
        for point in $live; do
            if [ "$point" = "$gone" ]; then gone=; else kept="$kept $point"; fi
        done
        live=$kept ;;
    esac
done
for point in $live; do
    path=$(printf "${point}x"); path=${path%x}
    if [ "$(id -u)" = 0 ]; then umount -l -- "$path"; else fusermount3 -u -q -z -- "$path"; fi
done 2>/dev/null
)sh";

class Watchdog {
public:
    static Watchdog &shared() {
        static Watchdog watchdog;
        return watchdog;
    }

    void send(char kind, const std::string &point) {
        std::string record(1, kind);
        char escape[5];
        for (unsigned char c : point) {
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            record += escape;
        }
        record += '\n';
        std::lock_guard lock(mutex_);
        if (!started_) start();
        // One send, so that a record is never torn; never SIGPIPE, should the shell be gone.
        if (fd_ >= 0) {
            [[maybe_unused]] ssize_t sent = ::send(fd_, record.data(), record.size(), MSG_NOSIGNAL);
        }
    }

private:
    void start() {
        started_ = true;
        int pipes[2];  // a socket pair, for MSG_NOSIGNAL; the shell reads it as its input
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipes) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipes[0], STDIN_FILENO);
        // Nothing else of ours, above all no /dev/fuse descriptor, goes to the shell.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        const char *argv[] = {"sh", "-c", kScript, "pelto-watchdog", nullptr};
        pid_t pid = 0;
        const int failed =
            posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipes[0]);
        if (failed) {
            close(pipes[1]);
            return;
        }
        fd_ = pipes[1];  // open until the process ends: its closing is the watchdog's signal
    }

    std::mutex mutex_;
    bool started_ = false;
    int fd_ = -1;
};

}  // namespace

void mounted(const std::string &mountPoint) { Watchdog::shared().send('+', mountPoint); }
void unmounted(const std::string &mountPoint) { Watchdog::shared().send('-', mountPoint); }

}  // namespace mount_watchdog
