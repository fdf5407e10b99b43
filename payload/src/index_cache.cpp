/*
 * Keeps finished indexes as files in a directory of the user's own, and gives one back when its
 * header, lengths and SHA-256 all agree. Reading and writing both begin with open(), which settles
 * the directory once and keeps its descriptor; the files are then reached through that descriptor,
 * not through the path. A write streams into an unnamed file, links it in under a name derived
 * from the key, then prunes the files longest unused until the bound is met. Trouble with the
 * cache is reported through notice_ or why, not thrown, so the caller can index without it.
 */
#include "index_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "codec/digest.h"

namespace payload {

namespace {

constexpr char kMagic[8] = {'p', 'e', 'l', 't', 'o', 'i', 'd', 'x'};
constexpr size_t kDigestBytes = 32;
// Larger than any index: 440,000 entries take about 30 MB.
constexpr uint64_t kLargestFile = uint64_t{4} << 30;
constexpr std::string_view kSuffix = ".index";
// A SHA-256 is 32 bytes, two hex digits each: 64, and 70 with the suffix.
constexpr size_t kIndexName = 64 + kSuffix.size();

// Owns one descriptor and closes it when the scope ends, so the early returns below leak none.
// Copying is barred because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::vector<uint8_t> sha256(std::span<const uint8_t> bytes) {
    auto digest = xar::Digest::byName("sha256");
    digest->update(bytes);
    return digest->finish();
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// Lowest byte first, whatever the machine's own order: 0x1234 in 4 bytes is written 34 12 00 00.
void put(std::vector<uint8_t> &out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> 8 * i));
}

// The inverse of put, moving at past what it took. It checks no bounds: the caller must know that
// width bytes are left.
uint64_t take(std::span<const uint8_t> bytes, size_t &at, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[at + i]} << 8 * i;
    at += width;
    return value;
}

// "<64 hex digits>.index", as this cache names its files.
bool isIndexName(std::string_view name) {
    // The first character that is no lower-case hex digit must be the suffix's dot at 64, which
    // proves all 64 before it are digits. Prune deletes by this test, so a looser one would put
    // other files at risk.
    return name.size() == kIndexName && name.ends_with(kSuffix) &&
           name.find_first_not_of("0123456789abcdef") == kIndexName - kSuffix.size();
}

// What an older version's write left when cut short: its temporary "<name>.index.XXXXXX".
bool isLeftover(std::string_view name) {
    return name.size() == kIndexName + 7 && name[kIndexName] == '.' && isIndexName(name.substr(0, kIndexName));
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why st, a directory's or a file's, is not the user's alone; empty when it is.
std::string notOwnOnly(const struct stat &st) {
    if (st.st_uid != geteuid())
        return "belongs to user " + std::to_string(st.st_uid) + ", not to this one (" + std::to_string(geteuid()) + ")";
    // Write permission for the group or others is refused; read permission is not. Mode 0755
    // passes, 0775 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "may be written by others than its owner (mode " + octal(st.st_mode) + ")";
    return {};
}

// Each missing directory of path made, 0700: the cache home's, whatever links lead there.
bool makeDirectories(const std::string &path) {
    // For "/a/b" this makes "/a", then "/a/b"; starting the search at 1 passes over the leading
    // slash. A name that exists already is no failure, even if it is a file: the next step, or the
    // caller's open, then fails. After a failure errno is mkdir's, which open() reports.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// Every name in the directory, through a descriptor of its own.
template <typename Visit>
void forEachName(int directoryFd, Visit visit) {
    // A fresh open, not a dup: a duplicate would share its reading position with directoryFd, and
    // a second listing would start where the first ended. It also gives closedir a descriptor it
    // may close. When this fails, nothing is visited.
    const int fd = openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR *listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return;
    }
    while (const dirent *entry = readdir(listing)) visit(std::string_view(entry->d_name));
    closedir(listing);
}

// Older versions wrote a named temporary file and renamed it: one killed meanwhile left it.
// Once a process for each directory (as it now is: every link and unlink changes its time).
void removeLeftovers(int directoryFd) {
    static std::mutex mutex;
    static std::set<std::tuple<dev_t, ino_t, int64_t, int64_t>> swept;
    struct stat st {};
    if (fstat(directoryFd, &st) != 0) return;
    {
        const std::lock_guard lock(mutex);
        // The state is recorded before the sweep, and the lock is let go before the listing, so
        // threads wait for the set alone and not for the disk.
        if (!swept.emplace(st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec).second) return;
    }
    forEachName(directoryFd, [&](std::string_view name) {
        if (isLeftover(name)) unlinkat(directoryFd, std::string(name).c_str(), 0);
    });
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        // A write may take part of the bytes, hence the loop; one that takes none counts as
        // failure, as trying again could go on forever.
        if (wrote <= 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(wrote));
    }
    return true;
}

// Writes pieces as they come, small ones gathered first, the SHA-256 of all taken on the way.
class FileWriter {
public:
    explicit FileWriter(int fd) : fd_(fd), digest_(*xar::Digest::byName("sha256")) { buffer_.reserve(kBuffer); }

    bool put(std::span<const uint8_t> bytes) {
        digest_.update(bytes);
        if (buffer_.size() + bytes.size() <= kBuffer) {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            return true;
        }
        // What is buffered must go out before a piece that does not fit, or the file's order would
        // differ from the digest's. With 200 KiB held, a piece of 100 KiB flushes the 200 and is
        // then held itself; one of 300 KiB goes straight to the file, uncopied.
        if (!flush()) return false;
        if (bytes.size() >= kBuffer) return writeAll(fd_, bytes);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return true;
    }
    // The digest after all, and everything out.
    bool finish() {
        // The sum is written past put(), so it does not cover itself; read() likewise hashes all
        // but the last 32 bytes. Without this call the buffered tail is lost, as no destructor
        // flushes it.
        const std::vector<uint8_t> sum = digest_.finish();
        return flush() && writeAll(fd_, sum);
    }

private:
    static constexpr size_t kBuffer = 256 << 10;
    bool flush() {
        const bool wrote = writeAll(fd_, buffer_);
        buffer_.clear();
        return wrote;
    }

    int fd_;
    xar::Digest digest_;
    std::vector<uint8_t> buffer_;
};

// Gives the unnamed file fd the name in the directory; false with errno.
bool linkIn(int fd, int directoryFd, const char *name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), directoryFd, name, AT_SYMLINK_FOLLOW) == 0) return true;
    // The name is taken, which the second way could not change: the caller is told at once and may
    // remove the name and try again.
    if (errno == EEXIST) return false;
    return linkat(fd, "", directoryFd, name, AT_EMPTY_PATH) == 0;  // no /proc: needs CAP_DAC_READ_SEARCH
}

}  // namespace

IndexCache::IndexCache(std::string directory, std::string key, uint64_t sourceSize, uint32_t version)
    : directory_(std::move(directory)), key_(std::move(key)), sourceSize_(sourceSize), version_(version) {
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
    // Hashing gives a file name of fixed length and plain characters whatever the key holds. The
    // key itself goes into the header, where read() compares it. Trailing slashes are gone by now,
    // so that open() finds the last component after the last slash.
    name_ = hex(sha256({reinterpret_cast<const uint8_t *>(key_.data()), key_.size()})) + std::string(kSuffix);
    path_ = directory_ + "/" + name_;
}

IndexCache::~IndexCache() {
    if (directoryFd_ >= 0) close(directoryFd_);
}

bool IndexCache::open() {
    // The first answer stands for this object's life: a refused directory is not tried again, and
    // its notice_ stays.
    if (opened_) return directoryFd_ >= 0;
    opened_ = true;
    const auto refuse = [&](const std::string &why) {
        notice_ = "payloads are indexed without a cache, as " + directory_ + " " + why;
        return false;
    };
    const size_t slash = directory_.rfind('/');
    // "/home/u/idx" splits into "/home/u" and "idx", "/idx" into "/" and "idx", and a bare "idx"
    // gets the parent ".". A path of "/" alone leaves an empty leaf and is refused.
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : directory_.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? directory_ : directory_.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return refuse("names no directory of its own");

    int opened = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT && makeDirectories(parent))
        opened = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const Fd parentFd(opened);
    if (!parentFd) return refuse(std::string("cannot be made: ") + std::strerror(errno));
    if (mkdirat(parentFd.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse(std::string("cannot be made: ") + std::strerror(errno));
    // Links may lead to the parent, but the last component must be a directory itself. Owner and
    // mode are then read from this descriptor, so what was checked is what is used, even if the
    // name is given to something else meanwhile.
    Fd fd(openat(parentFd.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Saved because fstatat may overwrite it. The link is looked for before the error is
        // judged, as opening one with these flags can report ENOTDIR too, which would give the
        // wrong reason.
        const int error = errno;
        struct stat st {};
        if (fstatat(parentFd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return refuse("is a symbolic link, not a directory of its own");
        if (error == ENOTDIR) return refuse("is not a directory");
        return refuse(std::string("cannot be opened: ") + std::strerror(error));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return refuse(std::string("cannot be looked at: ") + std::strerror(errno));
    if (const std::string why = notOwnOnly(st); !why.empty()) return refuse(why);
    directoryFd_ = fd.release();
    removeLeftovers(directoryFd_);
    return true;
}

// The layout is magic, version, key length, key, source size, then three lengths: 48 bytes and the
// key, so 68 for a key of 20. The tree, the stream and the digest follow. The three lengths must
// stay last, since read() finds them by counting back from the header's end.
std::vector<uint8_t> IndexCache::header(uint64_t decodedSize, uint64_t treeSize, uint64_t streamSize) const {
    std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
    put(out, version_, 4);
    put(out, key_.size(), 4);
    out.insert(out.end(), key_.begin(), key_.end());
    put(out, sourceSize_, 8);
    put(out, decodedSize, 8);
    put(out, treeSize, 8);
    put(out, streamSize, 8);
    return out;
}

// A missing, outdated or damaged file is an ordinary miss and returns nothing in silence; one of
// the wrong kind, owner or mode, or that will not open, also leaves a notice_.
std::optional<SavedIndex> IndexCache::read() {
    if (!open()) return std::nullopt;
    const auto distrust = [&](const std::string &why) {
        notice_ = "a payload is indexed without its cache file, as " + path_ + " " + why;
        return std::nullopt;
    };
    // O_NONBLOCK keeps the open from waiting on a FIFO that has the name; the check for a regular
    // file then turns it away.
    Fd fd(openat(directoryFd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) return distrust("is a symbolic link");
        return distrust(std::string("cannot be opened: ") + std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return distrust("is not a regular file");
    if (const std::string why = notOwnOnly(st); !why.empty()) return distrust(why);

    // The header this cache would write, but for the lengths, which follow from the file.
    const std::vector<uint8_t> expected = header(0, 0, 0);
    // The last 24 bytes are the three lengths, written as 0 here. What comes before them must
    // match byte for byte, so another version, key or source size is a miss.
    const size_t lengthsAt = expected.size() - 24;
    // Checked before the buffer is sized: the upper limit bounds the allocation, and the lower one
    // lets the comparison and the takes below run without checks of their own.
    if (static_cast<uint64_t>(st.st_size) > kLargestFile ||
        static_cast<uint64_t>(st.st_size) < expected.size() + kDigestBytes)
        return std::nullopt;
    SavedIndex index;
    index.bytes.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < index.bytes.size()) {
        const ssize_t got = ::read(fd.get(), index.bytes.data() + have, index.bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;  // cut short meanwhile
        have += static_cast<size_t>(got);
    }

    const std::span<const uint8_t> all(index.bytes);
    if (std::memcmp(all.data(), expected.data(), lengthsAt) != 0) return std::nullopt;
    size_t at = lengthsAt;
    index.decodedSize = take(all, at, 8);
    const uint64_t treeLength = take(all, at, 8), streamLength = take(all, at, 8);
    const uint64_t body = all.size() - expected.size() - kDigestBytes;
    // Subtracting after the first test avoids a sum of two lengths from the file that could wrap
    // round. With a body of 100, a tree of 60 needs a stream of exactly 40.
    if (treeLength > body || streamLength != body - treeLength) return std::nullopt;
    // The costliest check comes last, and the two parts are not set until it has passed.
    const std::vector<uint8_t> digest = sha256(all.first(all.size() - kDigestBytes));
    if (!std::equal(digest.begin(), digest.end(), all.end() - kDigestBytes)) return std::nullopt;
    // Both parts are views into index.bytes, not copies. Moving the index keeps them valid, as the
    // vector's storage moves along; they must not outlive it.
    index.tree = all.subspan(at, static_cast<size_t>(treeLength));
    index.stream = all.subspan(at + static_cast<size_t>(treeLength), static_cast<size_t>(streamLength));
    futimens(fd.get(), nullptr);  // used now: the last to be pruned
    return index;
}

bool IndexCache::write(uint64_t decodedSize, std::span<const uint8_t> tree, std::span<const uint8_t> stream,
                       uint64_t bound, std::string &why) {
    IndexParts parts;
    parts.decodedSize = decodedSize;
    parts.treeSize = tree.size();
    // The whole tree goes out as one piece, so both forms of write share the path below.
    parts.writeTree = [tree](const std::function<bool(std::span<const uint8_t>)> &sink) { return sink(tree); };
    parts.stream = stream;
    return write(parts, bound, why);
}

bool IndexCache::write(const IndexParts &parts, uint64_t bound, std::string &why) {
    if (!open()) {
        why = notice_;
        return false;
    }
    // The sizes go out ahead of the parts, so parts.treeSize must be known before the tree is
    // produced; the count below holds writeTree to it.
    const std::vector<uint8_t> head = header(parts.decodedSize, parts.treeSize, parts.stream.size());
    const uint64_t total = head.size() + parts.treeSize + parts.stream.size() + kDigestBytes;
    if (total > bound || total > kLargestFile) {
        why = "the index (" + std::to_string(total) + " bytes) is larger than the cache may hold";
        return false;
    }
    // Unnamed until whole: a write cut short, the process killed, leaves nothing behind.
    Fd fd(openat(directoryFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        // These errors mean that the file system cannot do it at all, so the notice speaks of
        // payloads in general. Others, such as a full disk, fail this write alone.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            notice_ = "payloads are indexed without a cache, as " + directory_ +
                      " is on a file system that cannot make unnamed files (O_TMPFILE)";
        why = "cannot write in " + directory_ + ": " + std::strerror(errno);
        return false;
    }
    FileWriter out(fd.get());
    uint64_t treeWritten = 0;
    // Cleared so that the message can tell a failed system call from a tree of the wrong length,
    // which sets no errno.
    errno = 0;
    // The order of this chain is the file's layout, and the first failure ends it. A tree shorter
    // or longer than promised stops before the digest, and the unnamed file vanishes when fd
    // closes.
    const bool written = out.put(head) &&
                         parts.writeTree([&](std::span<const uint8_t> piece) {
                             treeWritten += piece.size();
                             return out.put(piece);
                         }) &&
                         treeWritten == parts.treeSize && out.put(parts.stream) && out.finish();
    if (!written) {
        why = "cannot write " + path_ + ": " + (errno ? std::strerror(errno) : "the tree was not what it said");
        return false;
    }
    // linkat cannot replace a name: the old goes first, and another process's new one too.
    bool linked = false;
    // Another process may link its own file between the unlink and the link; that gives EEXIST and
    // another round, three in all. Any other error ends the loop with errno kept for the message.
    // A reader that comes between the two steps finds no file and takes it as a miss, while one
    // that had the old file open can still read it.
    for (int attempt = 0; attempt < 3 && !linked; ++attempt) {
        if (unlinkat(directoryFd_, name_.c_str(), 0) != 0 && errno != ENOENT) break;
        linked = linkIn(fd.get(), directoryFd_, name_.c_str());
        if (!linked && errno != EEXIST) break;
    }
    if (!linked) {
        why = "cannot link " + path_ + " in: " + std::strerror(errno);
        return false;
    }
    prune(bound);
    return true;
}

// Runs after the link, so the new file counts towards the total. Names that are not this cache's
// own are neither counted nor deleted.
void IndexCache::prune(uint64_t bound) const {
    struct File {
        timespec used;
        uint64_t size;
        std::string name;
    };
    std::vector<File> files;
    uint64_t total = 0;
    forEachName(directoryFd_, [&](std::string_view name) {
        if (!isIndexName(name)) return;
        const std::string text(name);
        struct stat st {};
        // A file another process removed since the listing is passed over, as is anything but a
        // regular file.
        if (fstatat(directoryFd_, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        files.push_back({st.st_mtim, static_cast<uint64_t>(st.st_size), text});
        total += static_cast<uint64_t>(st.st_size);
    });
    if (total <= bound) return;
    // A read sets both times (futimens): the modification time says when each was last used.
    std::sort(files.begin(), files.end(), [](const File &a, const File &b) {
        // The name breaks ties between equal times, so the order is the same on each run.
        return std::tie(a.used.tv_sec, a.used.tv_nsec, a.name) < std::tie(b.used.tv_sec, b.used.tv_nsec, b.name);
    });
    for (const File &file : files) {
        if (total <= bound) break;
        // Skipping it does not put the bound out of reach: write() refused any index larger than
        // the bound, so this one fits alone.
        if (file.name == name_) continue;  // the one just written
        // A file already gone frees its size just the same; one that cannot be removed still
        // counts, and the next is tried. With a bound of 100 and files of 50, 40 and 30, oldest
        // first, removing the 50 leaves 70 and the loop stops.
        if (unlinkat(directoryFd_, file.name.c_str(), 0) == 0 || errno == ENOENT) total -= file.size;
    }
}

}  // namespace payload
