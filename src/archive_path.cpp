/*
 * Tells apart paths that name a regular file from those that do not, and puts the reason in words.
 * One function judges the spelling alone, one uses stat, and one opens the file to learn whether
 * it can be opened for reading.
 */
#include "archive_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char *notAFile(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder, not a file";
    if (S_ISFIFO(mode)) return "it is a named pipe, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
    if (S_ISSOCK(mode)) return "it is a socket, not a file";
    return "it is not a regular file";
}

}  // namespace

bool identifyArchiveFile(const std::string &path, FileIdentity &identity, std::string &why) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = notAFile(st.st_mode);
        return false;
    }
    // stat follows symbolic links, so a link and its target give the same device and inode pair.
    identity = {st.st_dev, st.st_ino};
    return true;
}

std::optional<std::string> notAFileByItsPath(const std::string &path) {
    if (path.empty()) return std::string(std::strerror(ENOENT));
    // Only a directory, if anything, answers to a path that ends in "/", "/." or "/..".
    const std::string::size_type slash = path.find_last_of('/');
    // "/a/b/" leaves an empty last part, "/a/.." leaves "..", and "b.xar", having no slash, is
    // taken whole.
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::string("its path names a folder, not a file");
    return std::nullopt;
}

bool checkArchiveFile(const std::string &path, std::string &why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        // Read before close, which may overwrite errno.
        why = std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    if (!S_ISREG(st.st_mode)) {
        why = notAFile(st.st_mode);
        return false;
    }
    return true;
}
