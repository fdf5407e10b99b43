#include "payload_entries.h"

#include <Foundation/NSLog.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>

#include <xar/entry_reader.h>

namespace {

// A stored entry's bytes: where they lie in the archive file.
class StoredEntrySource final : public xar::ByteSource {
public:
    StoredEntrySource(int fd, uint64_t offset, uint64_t size) : fd_(fd), offset_(offset), size_(size) {}

    bool readAt(uint64_t offset, std::span<uint8_t> bytes) const override {
        if (offset > size_ || bytes.size() > size_ - offset) return false;
        while (!bytes.empty()) {
            const ssize_t n = pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset_ + offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes = bytes.subspan(static_cast<size_t>(n));
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }

private:
    int fd_;  // the archive's, open until it is closed
    uint64_t offset_, size_;
};

// An encoded entry's decoded bytes, through the entry's reader (shared with the volume's
// reads of the entry itself, and cancelled with the archive's readers).
class DecodedEntrySource final : public xar::ByteSource {
public:
    explicit DecodedEntrySource(std::shared_ptr<xar::EntryReader> reader) : reader_(std::move(reader)) {}

    bool readAt(uint64_t offset, std::span<uint8_t> bytes) const override {
        while (!bytes.empty()) {
            const int64_t n = reader_->read(offset, bytes);
            if (n <= 0) return false;
            bytes = bytes.subspan(static_cast<size_t>(n));
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }

private:
    std::shared_ptr<xar::EntryReader> reader_;
};

const char *property(xar_file_t file, const char *key) {
    const char *text = nullptr;
    xar_prop_get(file, key, &text);
    return text;
}

bool isStored(xar_file_t file) {
    const char *style = xar_attr_get(file, "data/encoding", "style");
    return !style || !*style || std::strcmp(style, "application/octet-stream") == 0;
}

// The names an installer gives the payloads it encodes.
bool hasPayloadName(xar_file_t file) {
    const char *name = property(file, "name");
    if (!name) return false;
    const std::string_view n(name);
    return n == "Payload" || n == "Scripts" || n == "Content";
}

// A checksum of the entry's data as the TOC records it ("data/archived-checksum"), with its
// digest's name; nothing when it records none that can be checked.
std::optional<payload::Payload::WholeCheck> recordedCheck(xar_file_t file, const char *key) {
    const char *hex = property(file, key);
    const char *style = xar_attr_get(file, key, "style");
    if (!hex || !*hex || !style || !*style || std::strcmp(style, "none") == 0) return std::nullopt;
    return payload::Payload::WholeCheck{style, hex};
}

// The cache home may be a link the user made (~/.cache elsewhere); pelto's own directory in
// it must not be, which Payload::open checks.
std::string cacheDirectory() { return std::string(g_get_user_cache_dir()) + "/pelto"; }

// Why payloads are indexed without the cache: said once in the process's life, as every
// payload of every archive would say it again.
void logCacheNotice(const std::string &notice) {
    static std::once_flag logged;
    if (!notice.empty()) std::call_once(logged, [&] { NSLog("pelto: %@", notice); });
}

struct Candidate {
    xar_file_t file;
    std::string path;
    uint64_t size;
};

// Opens the payload that the candidate's first bytes say it holds; nothing, with why left
// empty, when it holds none.
std::optional<PayloadEntry> openPayload(xar_t archive, const Candidate &candidate, bool stored,
                                        const std::atomic<bool> *cancel, std::string &why) {
    std::string readerWhy;
    std::shared_ptr<xar::EntryReader> reader = xar::EntryReader::open(archive, candidate.file, readerWhy);
    if (!reader) return std::nullopt;  // no data to read; the volume says so when it is read
    std::unique_ptr<xar::ByteSource> source;
    if (stored) {
        const std::optional<xar::EntryReader::FileRange> range = reader->storedRange();
        if (!range) return std::nullopt;
        source = std::make_unique<StoredEntrySource>(range->fd, range->offset, candidate.size);
        reader.reset();  // the source reads the file itself
    } else {
        source = std::make_unique<DecodedEntrySource>(std::move(reader));
    }
    std::vector<uint8_t> head(std::min<uint64_t>(candidate.size, payload::kRecognitionBytes));
    if (!source->readAt(0, head)) return std::nullopt;
    const payload::Recognition recognition = payload::recognise(head);
    if (recognition.kind == payload::Recognition::Kind::NotAPayload) return std::nullopt;
    if (recognition.kind == payload::Recognition::Kind::Unreadable) {
        why = recognition.why;
        return std::nullopt;
    }
    payload::Payload::Options options;
    // A stored entry's bytes are its archived ones; an encoded entry's source gives the
    // decoded, extracted ones.
    options.check = recordedCheck(candidate.file, stored ? "data/archived-checksum" : "data/extracted-checksum");
    if (const std::optional<payload::Payload::WholeCheck> archived = recordedCheck(candidate.file, "data/archived-checksum")) {
        options.cacheKey = archived->digestName + "-" + archived->hex + "-" + std::to_string(candidate.size);
        options.cacheDirectory = cacheDirectory();
    }
    options.cancel = cancel;
    std::string cacheNotice;
    options.cacheNotice = &cacheNotice;
    // The checksum and the cache's key are the TOC's, of the file as it was opened: what was
    // read of a file changed since then is not what they vouch for, whatever it hashes to.
    options.unchanged = [archive] { return xar_archive_changed(archive) == 0; };
    std::unique_ptr<payload::Payload> opened = payload::Payload::open(*source, candidate.size, options, why);
    logCacheNotice(cacheNotice);
    if (!opened) {
        if (why.empty()) why = "it could not be read";
        return std::nullopt;
    }
    return PayloadEntry{candidate.file, candidate.path, std::move(source), std::move(opened)};
}

}  // namespace

PayloadSearch findPayloads(xar_t archive, const std::atomic<bool> *cancel) {
    PayloadSearch search;
    std::vector<Candidate> candidates;
    if (xar_iter_t iterator = xar_iter_new(archive)) {
        for (xar_file_t file = xar_file_first(archive, iterator); file; file = xar_file_next(iterator)) {
            const char *type = property(file, "type");
            if (type && std::strcmp(type, "hardlink") == 0) {
                uint32_t number = 0, members = 1;
                if (xar_hardlink_set(archive, file, &number, &members) == 0 && number > search.archiveLinkSets)
                    search.archiveLinkSets = number;
                continue;
            }
            if (!type || std::strcmp(type, "file") != 0) continue;
            const char *size = property(file, "data/size");
            const uint64_t bytes = size ? std::strtoull(size, nullptr, 10) : 0;
            if (bytes == 0 || (!isStored(file) && !hasPayloadName(file))) continue;
            char *path = xar_get_path(file);
            if (!path) continue;  // no path to show a folder at
            candidates.push_back(Candidate{file, path, bytes});
            std::free(path);
        }
        xar_iter_free(iterator);
    }
    for (const Candidate &candidate : candidates) {
        if (cancel && cancel->load()) break;
        std::string why;
        std::optional<PayloadEntry> entry = openPayload(archive, candidate, isStored(candidate.file), cancel, why);
        if (entry)
            search.readable.push_back(std::move(*entry));
        // Another file whose first bytes only looked like a payload's (a .gz resource) is
        // not worth a word.
        else if (!why.empty() && hasPayloadName(candidate.file) && !(cancel && cancel->load()))
            search.unreadable.push_back(candidate.path + ": " + why);
    }
    return search;
}
