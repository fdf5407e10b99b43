// The XAR reader on any bytes: open, every entry's path and the properties the index reads,
// its hard-link original, every entry's extraction and its extended attributes' (by position
// and by name), and reads of its data in pieces: at random (an entry reader) and in order (a
// stream), within the first 16 MiB so that a run stays short.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <xar/entry_reader.h>
#include <xar/extended_attributes.h>
#include <xar/xar.h>

#include "archive_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ArchiveBytes bytes(data, size);
    if (!bytes.ok()) return 0;
    xar_t archive = xar_open(bytes.path(), 0);
    if (!archive) return 0;
    xar_iter_t iterator = xar_iter_new();
    for (xar_file_t entry = xar_file_first(archive, iterator); entry; entry = xar_file_next(iterator)) {
        std::free(xar_get_path(entry));
        for (const char *key : {"name", "type", "mode", "data/size", "mtime", "data/offset", "data/encoding", "link",
                                "device/major", "device/minor"}) {
            const char *value = nullptr;
            xar_prop_get(entry, key, &value);
        }
        char *buffer = nullptr;
        size_t length = 0;
        if (xar_extract_tobuffersz(archive, entry, &buffer, &length) == 0) std::free(buffer);
        (void)xar_hardlink_original(archive, entry);
        for (uint32_t i = 0; xar_ea_name(entry, i); ++i) {
            buffer = nullptr;
            if (xar_ea_extract_tobuffersz(archive, entry, i, &buffer, &length) == 0) std::free(buffer);
        }
        // By name too, each stopped after its second piece of input.
        const xar::ExtendedAttributes attributes(entry);
        for (const std::string_view name : attributes.names()) {
            const xar::ExtendedAttributes::Attribute *attribute = attributes.find(name);
            if (!attribute) __builtin_trap();  // every listed name is found
            int asked = 0;
            buffer = nullptr;
            if (xar::extractAttribute(archive, entry, *attribute, [&] { return ++asked > 2; }, &buffer, &length) ==
                xar::AttributeExtraction::Done)
                std::free(buffer);
        }

        constexpr uint64_t kReach = 16 << 20;
        std::vector<uint8_t> piece(64 * 1024);
        std::string why;
        if (auto reader = xar::EntryReader::open(archive, entry, why)) {
            const uint64_t total = reader->size(), reach = std::min(total, kReach);
            for (uint64_t at : {reach / 2, uint64_t{0}, reach - std::min<uint64_t>(reach, 10), total - reach, total})
                if (at <= kReach) reader->read(at, piece);
            reader->willServe(0, 4096);
        }
        xar_stream stream;
        if (xar_extract_tostream_init(archive, entry, &stream) == XAR_STREAM_OK) {
            int32_t rc = XAR_STREAM_OK;
            while (rc == XAR_STREAM_OK && stream.total_out < kReach) {
                stream.next_out = reinterpret_cast<char *>(piece.data());
                stream.avail_out = static_cast<unsigned>(piece.size());
                rc = xar_extract_tostream(&stream);
            }
            xar_extract_tostream_end(&stream);
        }
    }
    xar_iter_free(iterator);
    xar_close(archive);
    return 0;
}
