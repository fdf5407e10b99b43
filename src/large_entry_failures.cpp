/*
 * Logs a large entry's failure by its kind, at most once per path; other kinds of failure pass
 * silently.
 */
#include "large_entry_failures.h"

#include <Foundation/NSLog.h>

void LargeEntryFailures::noteFailure(const std::string &path, const xar::EntryReader &reader) {
    switch (reader.failure()) {
    case xar::EntryReader::Failure::Corrupt:
        reportCorrupt(path);
        break;
    case xar::EntryReader::Failure::TooMuchMemory:
        if (firstReport(path))
            NSLog("pelto: %@", path + " cannot be read: " + reader.why());
        break;
    default:
        break;
    }
}

void LargeEntryFailures::reportCorrupt(const std::string &path) {
    if (firstReport(path))
        NSLog("pelto: %@ is corrupt: its checksum does not match", path);
}

bool LargeEntryFailures::firstReport(const std::string &path) {
    std::lock_guard lock(mutex_);
    // second is true only if the path was new, and the lock lets just one of several failing reads
    // see that.
    return reported_.insert(path).second;
}
