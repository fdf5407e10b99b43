/*
 * Opens a reader over the data of one entry. open() follows a hard link to its original, then
 * gives archive->readers a callback that builds the reader through makeReader. Raw data gets a
 * StoredReader; encoded data gets a WholeReader, whose load() has to succeed before it is handed
 * out, since its reads only copy from the extracted block. A failed open gives null, with the
 * reason in why.
 */
#include <xar/entry_reader.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "archive.h"
#include "data_element.h"
#include "stored_reader.h"

namespace xar {

namespace {

// Encoded data, for now: the whole entry extracted once, kept while the reader lives.
class WholeReader final : public SharedEntryReader {
public:
    WholeReader(xar_t archive, xar_file_t entry) : archive_(archive), entry_(entry) {}
    ~WholeReader() override { std::free(block_); }

    bool load() { return xar_extract_tobuffersz(archive_, entry_, &block_, &size_) == 0; }
    uint64_t size() const override { return size_; }
    int64_t read(uint64_t offset, std::span<uint8_t> out) override {
        if (cancelled_) {
            failure_ = Failure::Cancelled;
            return -1;
        }
        // This comes before the subtraction below, which would wrap for an offset past the end.
        // With size_ 0 it also returns before block_ is touched.
        if (offset >= size_) return 0;
        // A read near the end is short: with size_ 10, offset 8 and room for 4, n is 2.
        const size_t n = std::min<uint64_t>(out.size(), size_ - offset);
        std::memcpy(out.data(), block_ + offset, n);
        return static_cast<int64_t>(n);
    }
    std::optional<FileRange> storedRange() const override { return std::nullopt; }
    bool willServe(uint64_t, uint64_t) override { return false; }
    Failure failure() const override { return failure_; }
    void cancel() override { cancelled_ = true; }
    bool cancelled() const override { return cancelled_; }

private:
    xar_t archive_;
    xar_file_t entry_;
    char *block_ = nullptr;
    size_t size_ = 0;
    // Atomic so that cancel() can come from another thread; a read already past its check still
    // finishes its copy.
    std::atomic<bool> cancelled_ = false;
    std::atomic<Failure> failure_ = Failure::None;
};

std::shared_ptr<SharedEntryReader> makeReader(const xar_archive &archive, const xar_file_entry &entry,
                                              std::string &why) {
    std::optional<DataElement> data =
        readDataElement(archive, entry, entry.props.child(-1, Toc::kData), why);
    if (!data) return nullptr;
    if (data->raw) return std::make_shared<StoredReader>(archive, entry, *data);
    auto whole = std::make_shared<WholeReader>(&archive, &entry);
    if (!whole->load()) {
        why = "corrupt";  // a whole extraction fails mostly on a checksum
        return nullptr;
    }
    return whole;
}

}  // namespace

std::shared_ptr<EntryReader> EntryReader::open(xar_t archive, xar_file_t entry, std::string &why) {
    if (!archive || !entry || entry->toc != &archive->toc) {
        why = "no such entry";
        return nullptr;
    }
    // A hard link reads its original's data.
    entry = xar_hardlink_original(archive, entry);
    if (!entry) {
        why = "the hard link's original is not in the archive";
        return nullptr;
    }
    try {
        // entry is the original by now, so a link and its original ask readers for the same entry.
        return archive->readers.open(
            entry, [&](std::string &reason) { return makeReader(*archive, *entry, reason); }, why);
    } catch (const std::exception &) {
        why = "out of memory";
        return nullptr;
    }
}

}  // namespace xar
