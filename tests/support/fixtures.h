// Temporary directories and files, and running bsdtar, for the tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_xar {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // Writes bytes to a file under the directory and answers its path.
    std::string write(std::string_view name, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

// TMPDIR pointed at a directory for the object's span, then as it was.
class TemporaryDirectoryIs {
public:
    explicit TemporaryDirectoryIs(const std::string &dir);
    ~TemporaryDirectoryIs();
    TemporaryDirectoryIs(const TemporaryDirectoryIs &) = delete;
    TemporaryDirectoryIs &operator=(const TemporaryDirectoryIs &) = delete;

private:
    std::string old_;
};

// This process's descriptors open on files (unlinked ones included) under dir.
int descriptorsUnder(const std::filesystem::path &dir);

// Runs a command through the shell; answers its exit status.
int run(const std::string &command);
// Runs a command through the shell; answers what it wrote on stdout.
std::string outputOf(const std::string &command);
// Quotes a text for the shell.
std::string shellQuote(std::string_view text);
std::string readFile(const std::filesystem::path &path);
// Dates the file far back, and waits until the clock that file times come from (it ticks
// every few milliseconds) has passed its change time: a change from now on gives it other
// times, however soon it comes.
void ageFileTimes(const std::string &path);

// What diff -r (with the options) says of two trees beyond "the same": nothing, except that
// it never compares special files, only says what each is, which must be the same kind on
// both sides.
std::string differences(const std::string &a, const std::string &b, const std::string &options = "");

}  // namespace testing_xar
