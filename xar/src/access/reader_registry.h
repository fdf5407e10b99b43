// The entry readers of one archive: the live reader of each entry, so that every open of it
// shares one set of decoding checkpoints; the two released last, kept so that a program
// that opens, reads a little and closes, again and again, still finds them; and the
// entries found corrupt, which no later open serves. Once stopped, it stops every reader it
// holds and opens none.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <xar/entry_reader.h>

struct xar_file_entry;

namespace xar {

// What the registry needs of a reader beyond its interface.
class SharedEntryReader : public EntryReader {
public:
    // A cancelled reader is not handed to later opens.
    virtual bool cancelled() const = 0;
};

class ReaderRegistry {
public:
    using Make = std::function<std::shared_ptr<SharedEntryReader>(std::string &why)>;

    ReaderRegistry() = default;
    ReaderRegistry(const ReaderRegistry &) = delete;
    ReaderRegistry &operator=(const ReaderRegistry &) = delete;

    // A handle on the entry's live or recently released reader, or on a new one from make;
    // nullptr with why "corrupt" once the entry was found corrupt. Handles must be gone
    // before the registry is.
    std::shared_ptr<EntryReader> open(const xar_file_entry *entry, const Make &make, std::string &why);
    void markCorrupt(const xar_file_entry *entry);
    // Cancels every reader, live or kept, and makes every later open fail.
    void stop();
    // Lets go of the released readers kept (their threads end).
    void clear();

private:
    std::shared_ptr<EntryReader> handleOn(std::shared_ptr<SharedEntryReader> reader);
    void released(std::shared_ptr<SharedEntryReader> reader);

    static constexpr size_t kKeptReleased = 2;

    std::mutex mutex_;
    std::unordered_map<const xar_file_entry *, std::weak_ptr<SharedEntryReader>> live_;
    std::deque<std::shared_ptr<SharedEntryReader>> released_;  // the last released first
    std::unordered_set<const xar_file_entry *> corrupt_;
    uint64_t opens_ = 0;
    bool stopped_ = false;
};

}  // namespace xar
