// Reading data stored as it is: every read is a read of the archive file, at any offset,
// and callers may move the bytes themselves (storedRange).
#pragma once

#include <optional>

#include "access/reader_base.h"

namespace xar {

class StoredReader final : public ReaderBase {
public:
    StoredReader(const xar_archive &archive, const xar_file_entry &entry, DataElement &data)
        : ReaderBase(archive, entry, data) {}

    std::optional<FileRange> storedRange() const override;
    bool willServe(uint64_t offset, uint64_t length) override;

private:
    bool fill(uint64_t offset, std::span<uint8_t> out) override;
};

}  // namespace xar
