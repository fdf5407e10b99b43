// What a path given to open names: which file it is, however it is spelt, or why it is no
// archive to open, in words for the user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity &, const FileIdentity &) = default;
};

// Looks at the file without opening it: its identity, or false with why when the path
// names no regular file. A hung filesystem can keep it waiting for good: call it off the
// main thread.
bool identifyArchiveFile(const std::string &path, FileIdentity &identity, std::string &why);

// Why the path is no file to open, where that shows in the path alone, without a look at
// the file system: nothing when only a look can tell.
std::optional<std::string> notAFileByItsPath(const std::string &path);

// Opens the file once, only to learn why it cannot be read: false with why when it cannot
// be opened or is no regular file (a named pipe put in its place since it was looked at
// included: the open does not wait for a writer).
bool checkArchiveFile(const std::string &path, std::string &why);
