// Programs the tests start: their output kept in files, their end awaited with a limit; and
// what /proc tells of a process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_xar {

class Process {
public:
    // Starts argv[0] with the environment changed as given (an empty value removes the
    // variable); stdout and stderr go to files under outputDir. With ownGroup the program
    // leads a process group of its own, as a shell's job does.
    Process(const std::vector<std::string> &argv, const std::filesystem::path &outputDir,
            const std::map<std::string, std::string> &environment = {}, bool ownGroup = false);
    // Kills the program if it still runs.
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // The exit status once the program has ended within the time; -1 for a signal.
    std::optional<int> wait(double seconds = 20);
    bool running();
    void signal(int number) const;
    // The signal to the program's whole process group (started with ownGroup).
    void signalGroup(int number) const;
    std::string output() const;
    std::string errors() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

// A process's name, state and parent, from /proc/PID/stat ("PID (name) S PPID ...").
struct ProcessState {
    std::string name;
    char state = '?';
    pid_t parent = 0;
};
std::optional<ProcessState> processState(pid_t pid);
// The watchdog (named pelto-watchdog) that the program forked, while it runs.
std::optional<pid_t> watchdogOf(pid_t program);
// A process's resident memory in KiB; 0 when it cannot be read.
long residentKiB(pid_t pid);

}  // namespace testing_xar
