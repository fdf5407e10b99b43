/*
 * Starts programs with posix_spawn, follows them by polling waitpid, and reads details of
 * processes from /proc. The constructor sends stdout and stderr to files, so output() and errors()
 * can be read while the program runs or after it ends. wait() is the one place that reaps the
 * child and turns its raw status into status_; running(), the destructor and the signal methods
 * rest on that value.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/fixtures.h"

extern char **environ;

namespace testing_xar {

Process::Process(const std::vector<std::string> &argv, const std::filesystem::path &outputDir,
                 const std::map<std::string, std::string> &environment, bool ownGroup) {
    static int count = 0;
    // The counter keeps the files apart when one program is started twice: with a fresh counter
    // "/bin/ls" gives ls.1.out, then ls.2.out. An empty argv throws here.
    const std::string stem = std::filesystem::path(argv.at(0)).filename().string() + "." + std::to_string(++count);
    out_ = outputDir / (stem + ".out");
    err_ = outputDir / (stem + ".err");

    std::map<std::string, std::string> variables;
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto equals = entry.find('=');
        if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    for (const auto &[name, value] : environment) {
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }
    std::vector<std::string> entries;
    for (const auto &[name, value] : variables) entries.push_back(name + "=" + value);
    // These pointers look into the strings of entries and argCopies, so neither vector may change
    // before posix_spawn returns.
    std::vector<char *> envp, args;
    for (std::string &entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopies(argv);
    for (std::string &arg : argCopies) args.push_back(arg.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    // posix_spawn does not search PATH, so argv[0] must be a path. A failed start is recorded as a
    // program that ended with status 127, which also keeps the signal methods from calling kill
    // with -1, a broadcast.
    if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) {
        pid_ = -1;
        status_ = 127;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(10);
    }
}

std::optional<int> Process::wait(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // A wait of zero seconds still polls at least once, which is how running() works. The status
    // is kept because a child can be reaped only once.
    while (!status_) {
        int raw = 0;
        const pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

bool Process::running() { return !wait(0); }

void Process::signal(int number) const {
    // Once the child is reaped its pid may belong to another process, so nothing is sent.
    if (!status_) ::kill(pid_, number);
}

void Process::signalGroup(int number) const {
    if (!status_) ::kill(-pid_, number);
}

std::string Process::output() const { return readFile(out_); }
std::string Process::errors() const { return readFile(err_); }

std::optional<ProcessState> processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    // The name may itself hold blanks and parentheses, so the last ')' ends it. In "12 (a) b) S 1
    // 0" close is 8, the state stands at 10 and the parent starts at 12.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size())
        return std::nullopt;
    ProcessState state;
    state.name = line.substr(open + 1, close - open - 1);
    state.state = line[close + 2];
    state.parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
    return state;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

std::optional<pid_t> watchdogOf(pid_t program) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and this read; processState then answers nullopt
        // and the search goes on.
        const auto state = processState(std::stoi(name));
        if (state && state->parent == program && state->name == "pelto-watchdog")
            return std::stoi(name);
    }
    return std::nullopt;
}

}  // namespace testing_xar
