// The whole contents of small entries, extracted once per entry and shared by every read of
// it, in one cache bounded in bytes. An open holds nothing; a read holds its entry's bytes
// only while it copies from them. The least recently used entry that no read holds goes
// first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <Foundation/NSData.h>

class SmallFileCache {
public:
    using Bytes = std::shared_ptr<const NSData>;

    // The kernel keeps what it has read in its page cache; this one serves what it has not:
    // the next pieces of files being read (a 4 MiB file comes in five reads or more), other
    // opens of them, and pages the kernel dropped. 64 MiB keeps sixteen of the largest small
    // files whole while they are read at once, or, when they are of a megabyte, the files of
    // all the reads the kernel sends at a time (48 at most), and is little to keep for a
    // volume that may stay mounted all day. Entries that reads hold are never dropped, so
    // memory stays under the larger of this and what the reads in flight hold, one entry
    // each at most.
    static constexpr size_t kDefaultCapacity = 64 * 1024 * 1024;

    explicit SmallFileCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    SmallFileCache(const SmallFileCache &) = delete;
    SmallFileCache &operator=(const SmallFileCache &) = delete;

    // The entry's whole contents, from extract() when the cache has none; nullptr when that
    // failed. A failure is kept like contents: what fails (a checksum, a size beyond memory)
    // fails again, and a refusal should not cost a whole extraction on every read. Fetches
    // of an entry being extracted wait for that extraction; an exception from extract()
    // reaches only its own caller, and the entry's next fetch extracts again.
    Bytes fetch(const void *entry, const std::function<std::optional<NSData>()> &extract);
    // Drops every entry no read holds.
    void clear();

private:
    struct Slot {
        const void *entry = nullptr;
        bool extracted = false;
        Bytes bytes;  // nullptr: the extraction failed
        size_t cost = 0;
    };
    using Slots = std::list<Slot>;

    // Drops the least recently used entries no read holds until the cache fits in limit;
    // true when what it has dropped since it last gave memory back calls for doing so.
    bool shrinkTo(size_t limit);

    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable extracted_;
    Slots slots_;  // the most recently used first
    std::unordered_map<const void *, Slots::iterator> index_;
    size_t cost_ = 0;     // of the extracted slots
    size_t dropped_ = 0;  // since memory was last given back
};
