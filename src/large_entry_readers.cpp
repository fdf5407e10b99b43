/*
 * Hands out readers while remembering them weakly, so that cancelAll can reach those still in use
 * without keeping any alive. The stopping flag and the mutex together cover an open that races
 * with an unmount. Failures are logged once per path.
 */
#include "large_entry_readers.h"

#include <algorithm>

#include <Foundation/NSLog.h>

std::shared_ptr<xar::EntryReader> LargeEntryReaders::open(xar_t archive, xar_file_t file, std::string &why) {
    if (stopping_) {
        why = "the volume is being unmounted";
        return nullptr;
    }
    std::shared_ptr<xar::EntryReader> reader = xar::EntryReader::open(archive, file, why);
    if (!reader)
        return nullptr;
    std::lock_guard lock(mutex_);
    // Readers already gone are dropped here, or the list would grow with each open.
    std::erase_if(live_, [](const std::weak_ptr<xar::EntryReader> &r) { return r.expired(); });
    live_.push_back(reader);
    // cancelAll sets the flag before it takes the lock: either its sweep finds this reader in the
    // list, or the flag is already seen here.
    if (stopping_)
        reader->cancel();
    return reader;
}

void LargeEntryReaders::cancelAll() {
    stopping_ = true;
    std::lock_guard lock(mutex_);
    for (const std::weak_ptr<xar::EntryReader> &weak : live_)
        if (const std::shared_ptr<xar::EntryReader> reader = weak.lock())
            reader->cancel();
}

void LargeEntryReaders::noteFailure(const std::string &path, const xar::EntryReader &reader) {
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

void LargeEntryReaders::reportCorrupt(const std::string &path) {
    if (firstReport(path))
        NSLog("pelto: %@ is corrupt: its checksum does not match", path);
}

bool LargeEntryReaders::firstReport(const std::string &path) {
    std::lock_guard lock(mutex_);
    return reported_.insert(path).second;
}
