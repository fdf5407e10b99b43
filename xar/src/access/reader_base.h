// What the two kinds of entry reader share: the size, the failures and how they stick,
// cancelling, and the checks when a read reaches the last byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "access/integrity_frontier.h"
#include "access/open_archive.h"
#include "toc/data_element.h"

namespace xar {

class ReaderBase : public SharedEntryReader {
public:
    uint64_t size() const override { return size_; }
    int64_t read(uint64_t offset, std::span<uint8_t> out) override;
    Failure failure() const override { return failure_.load(); }
    std::string why() const override;
    void cancel() override;
    bool cancelled() const override { return cancelled_.load(std::memory_order_relaxed); }
    // Heap bytes read in order so far (see IntegrityFrontier::heapPassed).
    uint64_t heapPassed() { return frontier_.heapPassed(); }
    uint64_t heapLength() const { return length_; }

protected:
    ReaderBase(const xar_archive &archive, const xar_file_entry &entry, DataElement &data);

    // Fills out with the bytes at offset (inside the data); false with failure() set.
    virtual bool fill(uint64_t offset, std::span<uint8_t> out) = 0;
    // Decoded data with an extracted checksum: decodes in order what the frontier still
    // lacks, up to the end. false with failure() set.
    virtual bool completeFrontier() { return true; }
    // Cancelling, beyond the frontier's own waits.
    virtual void onCancel() {}
    // Found corrupt (later reads fail already): what is kept of the data goes.
    virtual void onCorrupt() {}

    const std::atomic<bool> &cancelledFlag() const { return cancelled_; }
    // Whether reads may go on; false with failure() set when not.
    bool usable();
    // The data was read to its last byte: true when both checksums match.
    bool reachedEnd();
    // Records why a call fails (Corrupt for good, and for the archive); answers false.
    bool fail(Failure why);
    // Decoded data: what the decoder refused for want of memory would have needed.
    virtual uint64_t memoryNeeded() const { return 0; }

    const xar_archive &archive_;
    const xar_file_entry &entry_;
    const uint64_t size_, heapOffset_, length_;
    IntegrityFrontier frontier_;

private:
    std::atomic<Failure> failure_ = Failure::None;
    std::atomic<bool> corrupt_ = false, cancelled_ = false;
};

}  // namespace xar
