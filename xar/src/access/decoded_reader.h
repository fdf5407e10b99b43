// Reading encoded data: decoded as the reads advance, by the entry's cursors, restarting
// from the nearest checkpoint when a read goes back, or served from what the cursors kept
// of an entry that can restart only far below it.
#pragma once

#include <memory>

#include "access/cursor_pool.h"
#include "access/reader_base.h"
#include "access/restart_points.h"

namespace xar {

class DecodedReader final : public ReaderBase {
public:
    DecodedReader(const xar_archive &archive, const xar_file_entry &entry, DataElement &data);

    std::optional<FileRange> storedRange() const override { return std::nullopt; }
    bool willServe(uint64_t, uint64_t) override { return false; }

private:
    bool fill(uint64_t offset, std::span<uint8_t> out) override;
    bool completeFrontier() override;
    void onCancel() override { cursors_.wake(); }
    void onCorrupt() override { cursors_.discardSpill(); }
    uint64_t memoryNeeded() const override { return cursors_.memoryNeeded(); }
    bool failed(CursorPool::Result result);

    std::unique_ptr<RestartPoints> restarts_;
    CursorPool cursors_;
};

}  // namespace xar
