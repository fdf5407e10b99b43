#include "attribute_indexes.h"

const xar::ExtendedAttributes &AttributeIndexes::of(xar_file_t entry) {
    Slot *slot;
    {
        std::lock_guard lock(mutex_);
        std::unique_ptr<Slot> &held = slots_[entry];
        if (!held)
            held = std::make_unique<Slot>();
        slot = held.get();
    }
    // Outside the map's lock: an entry of many attributes holds up no other entry's.
    std::call_once(slot->built, [&] { slot->attributes.emplace(entry); });
    return *slot->attributes;
}
