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

namespace {

constexpr size_t kKernelNameMax = 1024;  // FUSE_NAME_MAX: longer names fail the whole listing
// The volume never changes, so the kernel may keep what it learns for as long as it likes.
constexpr double kForever = 365.0 * 24 * 3600;

VolumeContext &context() { return *static_cast<VolumeContext *>(fuse_get_context()->private_data); }

// Runs a callback body; an escaping exception becomes an errno answer.
template <class Body>
int answer(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

// One open file: its contents, fetched once when first read, serve every read of the open.
struct OpenFile {
    std::string path;
    std::once_flag fetched;
    std::optional<NSData> contents;
};

OpenFile *openFileOf(const fuse_file_info *fi) { return reinterpret_cast<OpenFile *>(fi->fh); }

std::string childPath(const char *directory, std::string_view name) {
    std::string path(directory);
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

void *init(fuse_conn_info *conn, fuse_config *cfg) {
    cfg->entry_timeout = kForever;
    cfg->attr_timeout = kForever;
    cfg->negative_timeout = kForever;
    cfg->kernel_cache = 1;  // keep file pages across opens
    // Attributes come with every listing, so a walk needs no lookups of its own.
    if (conn->capable & FUSE_CAP_READDIRPLUS)
        conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    conn->want &= ~FUSE_CAP_SPLICE_READ;
    VolumeContext &volume = context();
    if (volume.didInit)
        volume.didInit();
    return &volume;
}

int getattr(const char *path, struct stat *st, fuse_file_info *) {
    return answer([&] {
        std::optional<NSError> error;
        const NSFileAttributes *attributes = context().delegate->attributesOfItemAtPath(path, error);
        if (!attributes)
            return error ? -error->code : -ENOENT;
        statFromAttributes(*attributes, *st);
        return 0;
    });
}

int opendir(const char *, fuse_file_info *fi) {
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    return 0;
}

// Offsets number the entries: 0 ".", 1 "..", then the names in the delegate's order.
// Real offsets (not 0) make libfuse hand the kernel each entry with its attributes and node,
// so a walk needs no lookup of its own; its offset-0 mode leaves the nodes out.
int readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info *,
            fuse_readdir_flags flags) {
    return answer([&] {
        GMUserFileSystemOperations &delegate = *context().delegate;
        std::optional<NSError> error;
        const std::vector<std::string> *names = delegate.contentsOfDirectoryAtPath(path, error);
        if (!names)
            return error ? -error->code : -ENOENT;
        const bool plus = flags & FUSE_READDIR_PLUS;
        const off_t count = static_cast<off_t>(names->size()) + 2;
        for (off_t at = std::max<off_t>(offset, 0); at < count; ++at) {
            if (at < 2) {
                if (filler(buf, at == 0 ? "." : "..", nullptr, at + 1, fuse_fill_dir_flags{}))
                    break;
                continue;
            }
            const std::string &name = (*names)[static_cast<size_t>(at - 2)];
            if (!isListableName(name))
                continue;
            struct stat st{};
            const NSFileAttributes *attributes = nullptr;
            if (plus) {
                std::optional<NSError> ignored;
                attributes = delegate.attributesOfItemAtPath(childPath(path, name), ignored);
                if (attributes)
                    statFromAttributes(*attributes, st);
            }
            if (filler(buf, name.c_str(), attributes ? &st : nullptr, at + 1,
                       attributes ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags{}))
                break;  // the kernel's buffer is full; it asks again from here
        }
        return 0;
    });
}

int open(const char *path, fuse_file_info *fi) {
    return answer([&] {
        if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))
            return -EROFS;
        auto file = std::make_unique<OpenFile>();
        file->path = path;
        fi->fh = reinterpret_cast<uint64_t>(file.release());
        fi->keep_cache = 1;
        return 0;
    });
}

int read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi) {
    return answer([&] {
        OpenFile &file = *openFileOf(fi);
        // Fetched at the first read, not at the open: a re-open that the page cache
        // serves then costs no extraction.
        std::call_once(file.fetched, [&] { file.contents = context().delegate->contentsAtPath(file.path); });
        if (!file.contents)
            return -EIO;
        const size_t length = file.contents->length();
        if (offset < 0 || static_cast<uint64_t>(offset) >= length)
            return 0;
        const size_t count = std::min(size, length - static_cast<size_t>(offset));
        std::memcpy(buf, static_cast<const char *>(file.contents->bytes()) + offset, count);
        return static_cast<int>(count);
    });
}

int release(const char *, fuse_file_info *fi) {
    std::unique_ptr<OpenFile>(openFileOf(fi));
    return 0;
}

fuse_operations makeOperations() {
    fuse_operations ops{};
    ops.init = init;
    ops.getattr = getattr;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.open = open;
    ops.read = read;
    ops.release = release;
    return ops;
}

}  // namespace

const fuse_operations &volumeOperations() {
    static const fuse_operations ops = makeOperations();
    return ops;
}

void statFromAttributes(const NSFileAttributes &attributes, struct stat &st) {
    st = {};
    mode_t type = S_IFREG;  // unknown types (links, fifos) read as plain files
    switch (attributes.NSFileType) {
    case NSFileAttributeType::Directory: type = S_IFDIR; break;
    case NSFileAttributeType::CharacterSpecial: type = S_IFCHR; break;
    case NSFileAttributeType::BlockSpecial: type = S_IFBLK; break;
    case NSFileAttributeType::Socket: type = S_IFSOCK; break;
    case NSFileAttributeType::Regular:
    case NSFileAttributeType::Unknown: break;
    }
    const mode_t permissions = attributes.NSFilePosixPermissions
                                   ? static_cast<mode_t>(*attributes.NSFilePosixPermissions & 07777)
                                   : (type == S_IFDIR ? 0555 : 0444);
    st.st_mode = type | permissions;
    st.st_nlink = 1;  // "not counted", so that tools do not guess at subdirectories
    st.st_uid = geteuid();
    st.st_gid = getegid();
    st.st_size = std::max<int64_t>(attributes.NSFileSize.value_or(0), 0);
    st.st_blocks = (st.st_size + 511) / 512;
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
