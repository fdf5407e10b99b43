// What the log says of large entries that fail: that one is corrupt, or needs more memory
// than a decoder may have, once per entry however many reads fail.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include <xar/entry_reader.h>

class LargeEntryFailures {
public:
    // A read of the entry at path failed. Only for an archive that has not changed: a
    // changed one fails its checksums too, through no fault of the entry's.
    void noteFailure(const std::string &path, const xar::EntryReader &reader);
    void reportCorrupt(const std::string &path);

private:
    // true the first time only.
    bool firstReport(const std::string &path);

    std::mutex mutex_;
    std::set<std::string> reported_;
};
