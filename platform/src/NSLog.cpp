/*
 * Writes each log message to stderr and to syslog. NSLogMessage fills in the text, and NSLog then
 * puts the time, program, process and thread in front for stderr, while syslog gets the bare
 * message.
 */
#include <Foundation/NSLog.h>

#include <glib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

// Every "%@" gets the same argument, and other percent signs stay as they are. The argument itself
// is not scanned, so a "%@" inside it is kept.
std::string NSLogMessage(std::string_view format, std::string_view argument) {
    std::string message;
    for (size_t at = 0; at < format.size();) {
        const size_t mark = format.find("%@", at);
        // Without a further mark, mark - at is larger than what remains and substr stops at the
        // end, so the tail is copied before the break.
        message.append(format.substr(at, mark - at));
        if (mark == std::string_view::npos) break;
        message.append(argument);
        at = mark + 2;
    }
    return message;
}

void NSLog(std::string_view format, std::string_view argument) {
    std::string message = NSLogMessage(format, argument);
    if (!message.empty() && message.back() == '\n') message.pop_back();

    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const char *program = g_get_prgname() ? g_get_prgname() : "pelto";
    char banner[128];
    std::snprintf(banner, sizeof banner, "%s.%03ld %s[%ld:%ld] ", stamp, static_cast<long>(now.tv_usec / 1000),
                  program, static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)));
    const std::string line = banner + message + "\n";
    // write may take only part of the line, so the loop goes on from where it stopped. An error
    // other than EINTR gives up on stderr, but syslog still gets the message.
    for (size_t written = 0; written < line.size();) {
        const ssize_t n = write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }

    static std::once_flag opened;
    std::call_once(opened, [program] { openlog(program, LOG_PID, LOG_USER); });
    syslog(LOG_NOTICE, "%s", message.c_str());  // the message is data, never a format
}
