// The readers of a volume's large entries now open, so that an unmount can stop them all,
// and the entries whose failure has been logged, so that each is logged once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <xar/entry_reader.h>
#include <xar/xar.h>

class LargeEntryReaders {
public:
    // The entry's shared reader; nullptr with why when it cannot be read, and once the
    // volume is going.
    std::shared_ptr<xar::EntryReader> open(xar_t archive, xar_file_t file, std::string &why);
    // Makes reads in progress, and every later open, fail at once.
    void cancelAll();

    // A read of the entry at path failed: logs once per entry that its data is corrupt or
    // needs more memory than a decoder may have. Only for an archive that has not changed:
    // a changed one fails its checksums too, through no fault of the entry's.
    void noteFailure(const std::string &path, const xar::EntryReader &reader);
    void reportCorrupt(const std::string &path);

private:
    // true the first time only.
    bool firstReport(const std::string &path);

    std::atomic<bool> stopping_ = false;
    std::mutex mutex_;
    std::vector<std::weak_ptr<xar::EntryReader>> live_;
    std::set<std::string> reported_;
};
