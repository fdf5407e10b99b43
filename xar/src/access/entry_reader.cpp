/*
 * Turns an archive and an entry into a reader: a hard link is first replaced by its original, then
 * the archive's readers are asked for that entry, with makeReader() as the way to build one.
 * Refusals return null with the reason in why.
 */
#include <xar/entry_reader.h>

#include "access/decoded_reader.h"
#include "access/open_archive.h"
#include "access/stored_reader.h"
#include "toc/data_element.h"
#include "toc/hard_links.h"

namespace xar {

namespace {

std::shared_ptr<SharedEntryReader> makeReader(const xar_archive &archive, const xar_file_entry &entry,
                                              std::string &why) {
    std::optional<DataElement> data =
        readDataElement(archive, entry, entry.props.child(-1, Toc::kData), why);
    if (!data) return nullptr;
    if (data->raw) return std::make_shared<StoredReader>(archive, entry, *data);
    return std::make_shared<DecodedReader>(archive, entry, *data);
}

}  // namespace

std::shared_ptr<EntryReader> EntryReader::open(xar_t archive, xar_file_t entry, std::string &why) {
    if (!archive || !entry || entry->toc != &archive->toc) {
        why = "no such entry";
        return nullptr;
    }
    try {
        // A hard link reads its original's data.
        entry = hardLinkOriginal(*archive, *entry);
        if (!entry) {
            why = "the hard link's original is not in the archive";
            return nullptr;
        }
        // Links to one original arrive here with the same entry. The callback captures locals by
        // reference, so it may run only during this call.
        return archive->readers.open(
            entry, [&](std::string &reason) { return makeReader(*archive, *entry, reason); }, why);
    } catch (const std::exception &) {
        why = "out of memory";
        return nullptr;
    }
}

void EntryReader::cancelAll(xar_t archive) {
    if (archive) archive->readers.stop();
}

}  // namespace xar
