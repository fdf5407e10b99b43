/*
 * Gives the tests scratch directories, shell commands, file contents, tree comparisons and a
 * TMPDIR of their choosing. The two classes undo their work when destroyed, so a
 * TemporaryDirectoryIs declared after the TempDir it points to restores the variable before that
 * directory goes. A TempDir made while one is in force lands under the directory it set. Commands
 * pass through the shell, so paths in them need shellQuote.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_xar {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelto-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
    const auto file = path_ / name;
    // Lets name hold directories, as in "a/b".
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The fuzzers' corpus is seeded with every fixture the tests write (tests/fuzz/make-corpus.sh).
    if (const char *keep = std::getenv("PELTO_KEEP_FIXTURES"); keep && bytes.size() <= 256 * 1024) {
        // Counts across all TempDirs of the process, so their fixtures do not overwrite each
        // other.
        static int kept = 0;
        std::ofstream(std::filesystem::path(keep) / ("fixture-" + std::to_string(++kept)), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return file.string();
}

// The command's exit status, or -1 if the shell could not be started or was ended by a signal.
int run(const std::string &command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output only; the exit status is dropped, and a failed popen gives an empty string.
std::string outputOf(const std::string &command) {
    std::string output;
    if (std::FILE *pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
        pclose(pipe);
    }
    return output;
}

// A quote inside closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted.push_back(c);
    }
    return quoted + "'";
}

// A file that cannot be opened reads as empty.
std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Access and modification times can be set back, but the change time becomes the present. The loop
// waits until the coarse clock has passed it, so that a later change can be told by its change
// time.
void ageFileTimes(const std::string &path) {
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    struct stat st {};
    if (utimensat(AT_FDCWD, path.c_str(), past, 0) != 0 || stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot date " + path);
    for (timespec now{}; clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                         (now.tv_sec < st.st_ctim.tv_sec ||
                          (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec <= st.st_ctim.tv_nsec));)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Empty when the trees match. Errors from diff count as differences, and options go in unquoted,
// so they may hold several flags.
std::string differences(const std::string &a, const std::string &b, const std::string &options) {
    const std::string said = outputOf("diff -r " + options + " " + shellQuote(a) + " " + shellQuote(b) + " 2>&1");
    // diff reports two fifos or two devices as differing even when they are of one kind; the
    // back-reference drops just those lines, so a fifo against a block device stays.
    static const std::regex sameKind("File .* is a (fifo|character special file|block special file) "
                                     "while file .* is a \\1");
    std::string left;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);)
        if (!std::regex_match(line, sameKind)) left += line + "\n";
    return left;
}

TemporaryDirectoryIs::TemporaryDirectoryIs(const std::string &dir) {
    // An empty old_ stands for a variable that was not set.
    if (const char *was = std::getenv("TMPDIR")) old_ = was;
    ::setenv("TMPDIR", dir.c_str(), 1);
}

TemporaryDirectoryIs::~TemporaryDirectoryIs() {
    if (old_.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", old_.c_str(), 1);
}

int descriptorsUnder(const std::filesystem::path &dir) {
    int found = 0;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        // An unlinked file's link still begins with its old path, so it is counted. The added
        // slash keeps /tmp/a from matching /tmp/ab.
        if (!error && target.rfind(dir.string() + "/", 0) == 0) ++found;
    }
    return found;
}

}  // namespace testing_xar
