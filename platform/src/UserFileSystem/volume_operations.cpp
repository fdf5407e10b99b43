#include "volume_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "splice_pipe.h"
#include "xattr_names.h"

namespace {

constexpr size_t kKernelNameMax = 1024;  // FUSE_NAME_MAX: longer names fail the whole listing
constexpr size_t kLinkMax = 4096;        // PATH_MAX, the kernel's page for a link's text
// The volume never changes, so the kernel may keep what it learns for as long as it likes.
constexpr double kForever = 365.0 * 24 * 3600;

constexpr unsigned kMostBackgroundRequests = 48;

// Files opened once and shared: enough for every file a few readers have open at a time.
constexpr size_t kSharedOpensKept = 64;
// How far past a walk's last request files are stored in the kernel's cache: a tenth of a
// second of a walk at full speed; the walk's next request lets the store go on.
constexpr uint64_t kStoreAheadWindow = 64 << 20;

VolumeContext &volume(fuse_req_t req) { return *static_cast<VolumeContext *>(fuse_req_userdata(req)); }

// Runs a request's body, which replies itself; an escaping exception becomes an error reply.
template <class Body>
void answer(fuse_req_t req, Body body) noexcept {
    try {
        body();
    } catch (const std::bad_alloc &) {
        fuse_reply_err(req, ENOMEM);
    } catch (...) {
        fuse_reply_err(req, EIO);
    }
}

int errorCode(const std::optional<NSError> &error, int otherwise = ENOENT) {
    return error && error->code > 0 ? error->code : otherwise;
}

// The entry's reply: its attributes under its inode, kept by the kernel for good.
void fillEntry(InodeTable::Ino ino, const NSFileAttributes &attributes, fuse_entry_param &entry) {
    entry = fuse_entry_param{};
    entry.ino = ino;
    statFromAttributes(attributes, entry.attr);
    entry.attr.st_ino = ino;
    entry.attr_timeout = kForever;
    entry.entry_timeout = kForever;
}

OpenFile *openFileOf(const fuse_file_info *fi) { return reinterpret_cast<OpenFile *>(fi->fh); }

void release(VolumeContext &v, OpenFile *file) {
    if (!file)
        return;  // a file the kernel opened by itself
    if (v.delegate.respondsToOpenFile())
        v.delegate.releaseFileAtPath(file->path, file->userData.get());
    v.openFiles.remove(file);
}

void init(void *userdata, fuse_conn_info *conn) {
    // Attributes come with every listing, so a walk needs no lookups of its own.
    if (conn->capable & FUSE_CAP_READDIRPLUS)
        conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    conn->want &= ~FUSE_CAP_SPLICE_READ;
    // A link's text stays in the kernel's cache like a file's pages (the archive never
    // changes): a second walk asks for none.
    if (conn->capable & FUSE_CAP_CACHE_SYMLINKS)
        conn->want |= FUSE_CAP_CACHE_SYMLINKS;
    // Page-cache reads go to the server in the background, at most max_background at once:
    // as many as the workers can grow to, so that slow reads of large entries never hold up
    // a small file's read behind them in the kernel's queue.
    conn->max_read = kLargestRead;
    conn->max_background = kMostBackgroundRequests;
    conn->congestion_threshold = kMostBackgroundRequests * 3 / 4;
    // Replies of bytes that lie in a file (stored entries) move from it without a copy.
    if (conn->capable & FUSE_CAP_SPLICE_WRITE)
        conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE)
        conn->want |= FUSE_CAP_SPLICE_MOVE;
    VolumeContext &v = *static_cast<VolumeContext *>(userdata);
    if (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) {
        conn->want |= FUSE_CAP_NO_OPENDIR_SUPPORT;
        v.opendirOptional = true;
    }
    // Opens left to the kernel: a walk of small files then costs no round trip per open.
    if (v.sharedOpens && (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT))
        v.openOptional = true;
    if (v.didInit)
        v.didInit();
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    answer(req, [&] {
        std::optional<NSError> error;
        const std::optional<InodeTable::Entry> found = volume(req).inodes.child(parent, name, error);
        if (!found && error)
            return (void)fuse_reply_err(req, errorCode(error));
        fuse_entry_param entry{};
        if (found && found->attributes) {
            fillEntry(found->ino, *found->attributes, entry);
        } else {
            // Not there, and never will be: the kernel may remember that too.
            entry.entry_timeout = kForever;
        }
        fuse_reply_entry(req, &entry);
    });
}

// The attributes of a known inode; the root's, in no listing, asked of the delegate once.
const NSFileAttributes *attributesOfInode(VolumeContext &v, fuse_ino_t ino, std::optional<NSError> &error) {
    if (ino != InodeTable::kRoot)
        return v.inodes.attributesOf(ino);
    if (const NSFileAttributes *root = v.rootAttributes.load())
        return root;
    const NSFileAttributes *root = v.delegate.attributesOfItemAtPath("/", error);
    v.rootAttributes.store(root);
    return root;
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    answer(req, [&] {
        VolumeContext &v = volume(req);
        std::optional<NSError> error;
        const NSFileAttributes *attributes = attributesOfInode(v, ino, error);
        if (!attributes)
            return (void)fuse_reply_err(req, errorCode(error));
        struct stat st{};
        statFromAttributes(*attributes, st);
        st.st_ino = ino;
        fuse_reply_attr(req, &st, kForever);
    });
}

void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    answer(req, [&] {
        VolumeContext &v = volume(req);
        std::optional<NSError> error;
        if (!v.inodes.forEachEntry(ino, 0, false, error, [](const InodeTable::Entry &) { return false; }))
            return (void)fuse_reply_err(req, errorCode(error));
        // The first directory that lists tells the kernel to open the others itself, keeping
        // their listings, which spares two requests per directory. Only directories list,
        // and a directory of this volume always does, so no check is lost.
        if (v.opendirOptional)
            return (void)fuse_reply_err(req, ENOSYS);
        fi->cache_readdir = 1;  // the kernel keeps the listing
        fi->keep_cache = 1;
        fuse_reply_open(req, fi);
    });
}

// Offsets number the entries: 0 ".", 1 "..", then the names in the delegate's order.
void listDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, bool plus) {
    answer(req, [&] {
        VolumeContext &v = volume(req);
        std::vector<char> buffer(size);
        size_t used = 0;
        // Adds one entry; false once the kernel's buffer is full (it asks again from there).
        // "." and ".." (dot) carry their directories' inode numbers, or readdir() drops them.
        auto add = [&](const char *name, fuse_ino_t entryIno, const NSFileAttributes *attributes, bool dot,
                       off_t next) {
            char *slot = buffer.data() + used;
            const size_t room = size - used;
            size_t wanted;
            if (plus) {
                fuse_entry_param entry{};
                if (attributes) {
                    fillEntry(entryIno, *attributes, entry);
                } else {
                    // No node for the kernel to link (it keeps "." and ".." itself); a file
                    // type all the same, or it refuses the whole listing.
                    entry.attr.st_mode = dot ? S_IFDIR : S_IFREG;
                    if (dot)
                        entry.attr.st_ino = entryIno;
                }
                wanted = fuse_add_direntry_plus(req, slot, room, name, &entry, next);
            } else {
                struct stat st{};
                if (attributes)
                    statFromAttributes(*attributes, st);
                else
                    st.st_mode = dot ? S_IFDIR : S_IFREG;
                st.st_ino = entryIno;
                wanted = fuse_add_direntry(req, slot, room, name, &st, next);
            }
            if (wanted > room)
                return false;
            used += wanted;
            return true;
        };
        off_t at = std::max<off_t>(offset, 0);
        bool room = true;
        for (; at < 2 && room; ++at)
            room = add(at == 0 ? "." : "..", at == 0 ? ino : v.inodes.parentOf(ino), nullptr, true, at + 1);
        std::optional<NSError> error;
        std::string name;
        const bool listed = v.inodes.forEachEntry(
            ino, static_cast<size_t>(std::max<off_t>(at - 2, 0)), offset == 0, error,
            [&](const InodeTable::Entry &entry) {
                const off_t next = at + 1;
                ++at;
                if (!room || !isListableName(entry.name))
                    return room;
                name.assign(entry.name);
                room = add(name.c_str(), entry.ino, entry.attributes, false, next);
                return room;
            });
        if (!listed)
            return (void)fuse_reply_err(req, errorCode(error));
        // The empty answer past the end: the kernel has taken in every entry before it.
        if (used == 0 && offset > 0 && plus && v.storeAhead && v.openOptional)
            v.storeAhead->listed(ino);
        fuse_reply_buf(req, buffer.data(), used);
    });
}

void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *) {
    listDirectory(req, ino, size, offset, false);
}

void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *) {
    listDirectory(req, ino, size, offset, true);
}

void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *) { fuse_reply_err(req, 0); }

void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    answer(req, [&] {
        if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))
            return (void)fuse_reply_err(req, EROFS);
        VolumeContext &v = volume(req);
        std::call_once(v.firstOpenDone, [&] {
            if (v.firstOpen)
                v.firstOpen();
        });
        // The first open of the volume tells the kernel to open the others itself; each
        // file is opened for the host by its first read.
        if (v.openOptional)
            return (void)fuse_reply_err(req, ENOSYS);
        std::optional<std::string> path = v.inodes.pathOf(ino);
        if (!path)
            return (void)fuse_reply_err(req, ENOENT);
        auto made = std::make_unique<OpenFile>();
        made->path = std::move(*path);
        if (v.delegate.respondsToOpenFile()) {
            std::optional<NSError> error;
            if (!v.delegate.openFileAtPath(made->path, fi->flags, made->userData, error))
                return (void)fuse_reply_err(req, errorCode(error, EIO));
        }
        OpenFile *file = v.openFiles.add(std::move(made));
        fi->fh = reinterpret_cast<uint64_t>(file);
        fi->keep_cache = 1;  // the pages stay good across opens
        if (fuse_reply_open(req, fi) != 0)
            release(v, file);  // the open was interrupted: no release will come
    });
}

// Answers a failed read. A file that fails now fails for good (its data is corrupt, or the
// archive changed), so the pages read before must go too, or descriptors would go on
// reading them without an error; that waits for other reads of the file in flight, so it is
// asked of a thread that serves none.
void failRead(fuse_req_t req, VolumeContext &v, fuse_ino_t ino, int code) {
    fuse_reply_err(req, code);
    if (code == EIO && v.pages)
        v.pages->drop(ino);
}

// A read through the delegate's own per-open reads: spliced from the delegate's file where
// it can say where the bytes lie, copied through a buffer otherwise. The splice goes through
// a pipe of the thread's own, all of the range before a byte is sent, so that a file cut
// short answers an error and not an early end, and so that the delegate can look at the
// file once the bytes are out of it.
void readThroughDelegate(fuse_req_t req, VolumeContext &v, fuse_ino_t ino, OpenFile &file, size_t size,
                         off_t offset) {
    std::optional<NSError> error;
    GMFileRange range;
    if (v.delegate.fileRangeForReadAtPath(file.path, file.userData.get(), size, offset, range, error)) {
        if (range.length == 0)
            return (void)fuse_reply_buf(req, nullptr, 0);
        if (SplicePipe *pipe = SplicePipe::ofThisThread(range.length)) {
            if (pipe->take(range.fd, range.offset, range.length) != 0)
                return failRead(req, v, ino, EIO);
            if (!v.delegate.confirmFileRangeAtPath(file.path, file.userData.get(), error)) {
                pipe->clear();
                return failRead(req, v, ino, errorCode(error, EIO));
            }
            fuse_bufvec bytes = FUSE_BUFVEC_INIT(range.length);
            bytes.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_RETRY);
            bytes.buf[0].fd = pipe->readEnd();
            // Answers an error itself on failure; what it left in the pipe must not reach
            // the next reply.
            if (fuse_reply_data(req, &bytes, FUSE_BUF_SPLICE_MOVE) != 0 || !pipe->empty())
                pipe->clear();
            return;
        }
        // No pipe to splice through: copied like the bytes of any other file.
    } else if (error) {
        return failRead(req, v, ino, errorCode(error, EIO));
    }
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(size);
    const ssize_t n = v.delegate.readFileAtPath(file.path, file.userData.get(), buffer.get(), size, offset, error);
    if (n < 0)
        return failRead(req, v, ino, errorCode(error, EIO));
    fuse_reply_buf(req, buffer.get(), static_cast<size_t>(n));
}

void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi) {
    answer(req, [&] {
        VolumeContext &v = volume(req);
        std::shared_ptr<OpenFile> held;
        if (fi->fh != 0) {
            held = v.openFiles.find(openFileOf(fi));
        } else if (v.openOptional) {
            if (v.storeAhead)
                v.storeAhead->read(ino, static_cast<uint64_t>(offset), size);
            std::optional<NSError> error;
            if (!(held = v.sharedOpens->of(ino, error)))
                return failRead(req, v, ino, errorCode(error, EIO));
        }
        if (!held)
            return (void)fuse_reply_err(req, EBADF);
        OpenFile &file = *held;
        if (v.delegate.respondsToOpenFile())
            return readThroughDelegate(req, v, ino, file, size, offset);
        // Fetched at the first read, not at the open: a re-open that the page cache
        // serves then costs no extraction.
        std::call_once(file.fetched, [&] {
            if (std::optional<NSData> data = volume(req).delegate.contentsAtPath(file.path))
                file.contents = std::make_shared<const NSData>(std::move(*data));
        });
        const std::shared_ptr<const NSData> contents = file.contents;
        if (!contents)
            return (void)fuse_reply_err(req, EIO);
        const size_t length = contents->length();
        if (offset < 0 || static_cast<uint64_t>(offset) >= length)
            return (void)fuse_reply_buf(req, nullptr, 0);
        const size_t count = std::min(size, length - static_cast<size_t>(offset));
        fuse_reply_buf(req, static_cast<const char *>(contents->bytes()) + offset, count);
    });
}

void releaseFile(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    release(volume(req), openFileOf(fi));
    fuse_reply_err(req, 0);
}

void readlink(fuse_req_t req, fuse_ino_t ino) {
    answer(req, [&] {
        VolumeContext &v = volume(req);
        const std::optional<std::string> path = v.inodes.pathOf(ino);
        if (!path)
            return (void)fuse_reply_err(req, ENOENT);
        std::optional<NSError> error;
        const std::optional<std::string> target = v.delegate.destinationOfSymbolicLinkAtPath(*path, error);
        if (!target)
            return (void)fuse_reply_err(req, errorCode(error, EIO));
        // The kernel takes a link text of one page at most, and no empty one.
        if (target->empty() || target->size() >= kLinkMax || target->find('\0') != std::string::npos)
            return (void)fuse_reply_err(req, EIO);
        fuse_reply_readlink(req, target->c_str());
    });
}

// Answers the size of an attribute's value or list (size 0 asks for it), or the bytes.
void replyAttributeBytes(fuse_req_t req, size_t size, std::string_view bytes) {
    if (size == 0)
        fuse_reply_xattr(req, bytes.size());
    else if (bytes.size() > size)
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, bytes.data(), bytes.size());
}

// The kernel's request as the delegate sees it: an interrupt reaches libfuse on another
// worker, and a long answer asks after it.
class FuseRequest final : public GMRequest {
public:
    explicit FuseRequest(fuse_req_t req) : req_(req) {}
    bool interrupted() const override { return fuse_req_interrupted(req_) != 0; }

private:
    const fuse_req_t req_;
};

// Once a volume answers these at all, the kernel asks for security.* and system.posix_acl_*
// names on every look at every entry, a round trip each: a volume without extended
// attributes says it has none to give (ENOSYS), and the kernel asks no more. On one with
// them, those names, which no volume serves, and an entry without any are answered at
// once, without a path or a word to the delegate.
void getxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size) {
    answer(req, [&] {
        VolumeContext &v = volume(req);
        if (!v.delegate.respondsToExtendedAttributes())
            return (void)fuse_reply_err(req, ENOSYS);
        if (isPrivilegedAttributeName(name))
            return (void)fuse_reply_err(req, ENODATA);
        std::optional<NSError> ignored;
        const NSFileAttributes *attributes = attributesOfInode(v, ino, ignored);
        if (!attributes || !attributes->hasExtendedAttributes)
            return (void)fuse_reply_err(req, ENODATA);
        const std::optional<std::string> path = v.inodes.pathOf(ino);
        if (!path)
            return (void)fuse_reply_err(req, ENOENT);
        const std::vector<std::string> candidates = delegateAttributeNames(name);
        if (candidates.empty())
            return (void)fuse_reply_err(req, ENOTSUP);
        const FuseRequest request(req);
        std::optional<NSError> error;
        for (const std::string &candidate : candidates) {
            error.reset();
            if (std::optional<NSData> value = v.delegate.valueOfExtendedAttribute(candidate, *path, 0, request, error)) {
                if (value->length() > kGMLargestAttributeValue)
                    return (void)fuse_reply_err(req, E2BIG);
                return replyAttributeBytes(req, size, value->view());
            }
            if (!error || error->code != ENODATA)
                break;
        }
        fuse_reply_err(req, errorCode(error, ENODATA));
    });
}

void listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    answer(req, [&] {
        VolumeContext &v = volume(req);
        if (!v.delegate.respondsToExtendedAttributes())
            return (void)fuse_reply_err(req, ENOSYS);
        std::optional<NSError> ignored;
        const NSFileAttributes *attributes = attributesOfInode(v, ino, ignored);
        if (!attributes || !attributes->hasExtendedAttributes)
            return replyAttributeBytes(req, size, "");
        const std::optional<std::string> path = v.inodes.pathOf(ino);
        if (!path)
            return (void)fuse_reply_err(req, ENOENT);
        std::optional<NSError> error;
        const std::vector<std::string_view> *names = v.delegate.extendedAttributesOfItemAtPath(*path, error);
        if (!names)
            return (void)fuse_reply_err(req, errorCode(error, EIO));
        // Longer than Linux takes: what its own filesystems answer, whatever the size asked.
        const std::optional<std::string> list = attributeNameList(*names);
        if (!list)
            return (void)fuse_reply_err(req, E2BIG);
        replyAttributeBytes(req, size, *list);
    });
}

void setxattr(fuse_req_t req, fuse_ino_t, const char *, const char *, size_t, int) { fuse_reply_err(req, EROFS); }
void removexattr(fuse_req_t req, fuse_ino_t, const char *) { fuse_reply_err(req, EROFS); }

// Inodes live as long as the volume, so there is nothing to forget.
void forget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }
void forgetMulti(fuse_req_t req, size_t, fuse_forget_data *) { fuse_reply_none(req); }

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = init;
    ops.lookup = lookup;
    ops.forget = forget;
    ops.forget_multi = forgetMulti;
    ops.getattr = getattr;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.readdirplus = readdirplus;
    ops.releasedir = releasedir;
    ops.open = open;
    ops.read = read;
    ops.release = releaseFile;
    ops.readlink = readlink;
    ops.getxattr = getxattr;
    ops.listxattr = listxattr;
    ops.setxattr = setxattr;
    ops.removexattr = removexattr;
    return ops;
}

}  // namespace

VolumeContext::VolumeContext(GMUserFileSystemOperations &delegate, bool threadSafe, std::function<void()> didInit)
    : delegate(delegate), didInit(std::move(didInit)), inodes(delegate, threadSafe) {
    if (!threadSafe || !delegate.respondsToOpenFile() || !delegate.sharesOneOpenPerFile())
        return;
    sharedOpens = std::make_unique<SharedOpens>(delegate, inodes, kSharedOpensKept);
}

void VolumeContext::storeAheadWith(StoreAhead &store, fuse_session *session) {
    if (!sharedOpens || !delegate.storesFilesAheadOfWalks())
        return;
    store.serve(session, delegate, inodes, kStoreAheadWindow);
    storeAhead = &store;
}

const fuse_lowlevel_ops &volumeOperations() {
    static const fuse_lowlevel_ops ops = makeOperations();
    return ops;
}

void statFromAttributes(const NSFileAttributes &attributes, struct stat &st) {
    st = {};
    mode_t type = S_IFREG;  // an entry of unknown type reads as a plain file
    switch (attributes.NSFileType) {
    case NSFileAttributeType::Directory: type = S_IFDIR; break;
    case NSFileAttributeType::CharacterSpecial: type = S_IFCHR; break;
    case NSFileAttributeType::BlockSpecial: type = S_IFBLK; break;
    case NSFileAttributeType::Socket: type = S_IFSOCK; break;
    case NSFileAttributeType::Regular: break;
    case NSFileAttributeType::Unknown:
        switch (attributes.typeBeyond) {
        case NSFileTypeBeyond::SymbolicLink: type = S_IFLNK; break;
        case NSFileTypeBeyond::Fifo: type = S_IFIFO; break;
        case NSFileTypeBeyond::None: break;
        }
        break;
    }
    const mode_t permissions = attributes.NSFilePosixPermissions
                                   ? static_cast<mode_t>(*attributes.NSFilePosixPermissions & 07777)
                                   : (type == S_IFDIR ? 0555 : 0444);
    st.st_mode = type | permissions;
    // A directory's is "not counted", so that tools do not guess at subdirectories.
    st.st_nlink = type == S_IFDIR ? 1 : std::max<uint32_t>(attributes.NSFileReferenceCount, 1);
    if (type == S_IFCHR || type == S_IFBLK)
        st.st_rdev = static_cast<dev_t>(attributes.NSFileDeviceIdentifier);
    // The process's own, asked once: every entry of every listing carries them.
    static const uid_t owner = geteuid();
    static const gid_t group = getegid();
    st.st_uid = owner;
    st.st_gid = group;
    st.st_size = std::max<int64_t>(attributes.NSFileSize.value_or(0), 0);
    st.st_blocks = st.st_size / 512 + (st.st_size % 512 != 0);  // no overflow near the largest size
    if (attributes.NSFileModificationDate) {
        const double seconds = attributes.NSFileModificationDate->timeIntervalSince1970;
        if (std::isfinite(seconds) && std::fabs(seconds) < 1e17) {
            const double whole = std::floor(seconds);
            st.st_mtim.tv_sec = static_cast<time_t>(whole);
            st.st_mtim.tv_nsec = std::min(static_cast<long>((seconds - whole) * 1e9), 999999999L);
        }
    }
    st.st_atim = st.st_mtim;
    st.st_ctim = st.st_mtim;
}

bool isListableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= kKernelNameMax &&
           name.find('/') == std::string_view::npos;
}
