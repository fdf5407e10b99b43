// A user-space filesystem host: mounts one read-only volume over libfuse3 and passes the
// kernel's requests on it to a delegate.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Foundation/NSData.h>
#include <Foundation/NSError.h>
#include <Foundation/NSFileAttributes.h>

// Posted on the main thread once the volume answers; user information "mountPath".
inline constexpr std::string_view kGMUserFileSystemDidMount = "kGMUserFileSystemDidMount";
// Posted on the main thread once the volume is gone, whoever unmounted it; "mountPath".
inline constexpr std::string_view kGMUserFileSystemDidUnmount = "kGMUserFileSystemDidUnmount";
// Posted on the main thread when the volume could not be mounted; user information
// "mountPath" and "error" (a sentence), which is also printed on stderr.
inline constexpr std::string_view kGMUserFileSystemMountFailed = "kGMUserFileSystemMountFailed";
inline constexpr std::string_view kGMUserFileSystemMountPathKey = "mountPath";
inline constexpr std::string_view kGMUserFileSystemErrorKey = "error";

// What a delegate keeps for one open file.
class GMUserData {
public:
    virtual ~GMUserData() = default;
};

// Bytes of an open file that lie in a file of the delegate's.
struct GMFileRange {
    int fd = -1;
    uint64_t offset = 0;
    size_t length = 0;
};

// The request a delegate is answering, for an answer that may take long.
class GMRequest {
public:
    virtual ~GMRequest() = default;
    // Whether the kernel has given the request up (a signal interrupted the caller): a long
    // answer asks now and then, and ends with EINTR once it is.
    virtual bool interrupted() const { return false; }
};

// The longest extended attribute value Linux hands out (XATTR_SIZE_MAX): the host answers
// E2BIG for a longer one.
inline constexpr size_t kGMLargestAttributeValue = 64 * 1024;

// What a delegate answers. Paths are volume paths ("/" for the root), passed unchanged.
class GMUserFileSystemOperations {
public:
    virtual ~GMUserFileSystemOperations() = default;

    // The names inside the directory, or nullptr with an error in the slot. The array stays
    // the delegate's and must not change while the volume is mounted.
    virtual const std::vector<std::string> *contentsOfDirectoryAtPath(std::string_view path,
                                                                      std::optional<NSError> &error) = 0;
    // The entry's attributes (kept by the delegate, never changed), or nullptr with an error.
    virtual const NSFileAttributes *attributesOfItemAtPath(std::string_view path,
                                                           std::optional<NSError> &error) = 0;
    // The file's whole contents, or nothing.
    virtual std::optional<NSData> contentsAtPath(std::string_view path) = 0;

    // Per-open reads. A delegate that has them answers true from respondsToOpenFile(); the
    // host then calls these instead of contentsAtPath, each open with its own user data,
    // which the host keeps from the open to the release.
    virtual bool respondsToOpenFile() const { return false; }
    // mode is open(2)'s flags. false with an error in the slot refuses the open.
    virtual bool openFileAtPath(std::string_view path, int mode, std::shared_ptr<GMUserData> &userData,
                                std::optional<NSError> &error);
    // Reads up to size bytes at offset into buffer: how many (fewer only at the end of the
    // file), or -1 with an error in the slot.
    virtual ssize_t readFileAtPath(std::string_view path, GMUserData *userData, char *buffer, size_t size,
                                   off_t offset, std::optional<NSError> &error);
    virtual void releaseFileAtPath(std::string_view path, GMUserData *userData);
    // Where the bytes of a read lie in a file of the delegate's, so the host can move them
    // to the kernel without copying them: true with the range (its length short only at
    // the end of the file); false with an error to fail the read, or with none to have it
    // read through readFileAtPath.
    virtual bool fileRangeForReadAtPath(std::string_view path, GMUserData *userData, size_t size, off_t offset,
                                        GMFileRange &range, std::optional<NSError> &error);
    // Called once the host has taken a range's bytes out of the file, all of them, before it
    // replies with them: false with an error fails the read instead (the file may have
    // changed before they were taken).
    virtual bool confirmFileRangeAtPath(std::string_view path, GMUserData *userData, std::optional<NSError> &error);

    // Whether the kernel may open and close files without asking the host (its no-open
    // mode): one open per file then serves every descriptor on it, made by the file's first
    // read (whose error an open's refusal becomes) and released once the host keeps more
    // files open than it holds, or when the volume goes. Worth it for a volume walked file
    // by file, where an open and a release cost a round trip to the kernel each. Taken only
    // from a thread-safe delegate with per-open reads.
    virtual bool sharesOneOpenPerFile() const { return false; }
    // With it, whether the host reads files into the kernel's cache ahead of a walk of the
    // volume (tar, cp -a), in the walk's order.
    virtual bool storesFilesAheadOfWalks() const { return false; }

    // Called before the host stops serving, so that requests in progress end soon.
    virtual void willUnmount() {}

    // --- Entries beyond files and directories: symbolic links and extended attributes.
    // A delegate without them has no links to read and no attributes to list.

    // The text of the symbolic link at path, exactly as the delegate has it; the host never
    // follows or rewrites it (the kernel resolves it in the reader's context). Nothing, with
    // an error in the slot, for an entry that is not a link or a text that cannot be read.
    virtual std::optional<std::string> destinationOfSymbolicLinkAtPath(std::string_view,
                                                                       std::optional<NSError> &error) {
        error = NSError::posixError(EINVAL);
        return std::nullopt;
    }
    // Whether the volume has extended attributes at all. Without them the host tells the
    // kernel so once, and it asks no more; with them, every ls -l asks for security.* and
    // system.posix_acl_* names, a request each, even of entries that have none.
    virtual bool respondsToExtendedAttributes() const { return false; }
    // The names of the entry's extended attributes, each once, as the delegate has them
    // (macOS names such as com.apple.quarantine, which the host shows under "user."). Asked
    // only for an entry whose attributes say it has some. The array stays the delegate's, and
    // its names unchanged, while the volume is mounted; nullptr, with an error, when they
    // cannot be told.
    virtual const std::vector<std::string_view> *extendedAttributesOfItemAtPath(std::string_view,
                                                                                std::optional<NSError> &error) {
        error = NSError::posixError(ENOTSUP);
        return nullptr;
    }
    // The value of one of them from position on (MacFUSE's offset into a resource fork; 0
    // on Linux). Nothing, with ENODATA in the slot when the entry has no attribute of that
    // name, E2BIG when the value is longer than kGMLargestAttributeValue (best told without
    // reading it), EINTR when the request was interrupted meanwhile, or another error when
    // its value cannot be read.
    virtual std::optional<NSData> valueOfExtendedAttribute(std::string_view, std::string_view, uint64_t,
                                                           const GMRequest &, std::optional<NSError> &error) {
        error = NSError::posixError(ENOTSUP);
        return std::nullopt;
    }
};

class GMUserFileSystem {
public:
    // Thread-safe delegates are called from several threads at once; others from one.
    GMUserFileSystem(std::unique_ptr<GMUserFileSystemOperations> delegate, bool isThreadSafe);
    // Unmounts a volume that is still mounted.
    ~GMUserFileSystem();
    GMUserFileSystem(const GMUserFileSystem &) = delete;
    GMUserFileSystem &operator=(const GMUserFileSystem &) = delete;

    // Returns at once; the volume is mounted and served on threads of the host's own, and
    // the outcome arrives as a notification. "ro" makes the volume read-only and
    // "volname=NAME" names it; every option stays one value, whatever characters it holds.
    // A missing mount-point directory is made (and removed again after the unmount); the
    // host refuses a symbolic link, a non-directory, a non-empty directory and one that
    // another user owns, and first clears a dead volume left there by a crashed process.
    void mountAtPath(const std::string &mountPath, const std::vector<std::string> &options);
    // Unmounts the volume and waits until it is gone; harmless when it is gone already.
    void unmount();
    // Starts now what the first mount would: the forked process that unmounts this process's
    // volumes should it die. Forked while the process is small (before any archive is read)
    // it is quick, and shares none of the memory written later. Harmless once started.
    static void prepareToMount();
    // Hands the delegate back to its owner once the volume is unmounted; nullptr before.
    std::unique_ptr<GMUserFileSystemOperations> delegate();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
