/*
 * Asks the library on every call, but logs only the first change found.
 */
#include "archive_change.h"

#include <Foundation/NSLog.h>

bool ArchiveChangeWatch::unchanged(xar_t archive) {
    if (!xar_archive_changed(archive))
        return true;
    // exchange returns the old value, so just one of several simultaneous callers logs.
    if (!reported_.exchange(true))
        NSLog("pelto: %@ has changed since it was opened: its files read as errors until it is opened again",
              archivePath_);
    return false;
}
