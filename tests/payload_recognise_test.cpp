/*
 * Checks how an entry is classed from its first bytes alone: readable, unreadable or not a
 * payload. Each table row is passed to the recogniser as raw bytes, then its kind and whether a
 * reason came with it are compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "payload/payload.h"

namespace {

using Kind = payload::Recognition::Kind;

payload::Recognition recogniseText(const std::string &head) {
    // The size goes along explicitly, so NUL bytes inside a head, as in the gzip row, don't end it
    // early.
    return payload::recognise({reinterpret_cast<const uint8_t *>(head.data()), head.size()});
}

// Equal sizes mean a stored chunk, whose data may be anything; 1000 stored for 1 << 24 decoded
// means a compressed one, Readable here only with xz's magic.
std::string pbzxHead(uint64_t decoded, uint64_t stored, const std::string &data) {
    std::string head = "pbzx";
    // Big-endian, eight bytes each: 1000 becomes six zero bytes, then 03 e8.
    for (uint64_t value : {uint64_t{1} << 24, decoded, stored})
        for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>(value >> shift & 0xff);
    return head + data;
}

TEST(PayloadRecognitionTest, FirstBytesTellWhatAnEntryIs) {
    const struct {
        std::string head;
        Kind kind;
    } cases[] = {
        {"0707070000000000", Kind::Readable},
        {"0707010000000000", Kind::Readable},
        {"0707020000000000", Kind::Readable},
        {std::string("\x1f\x8b\x08\x00", 4), Kind::Readable},
        {std::string("\x78\x9c", 2), Kind::Readable},
        {pbzxHead(1 << 24, 1000, "\xfd" "7zXZ" + std::string(1, '\0')), Kind::Readable},
        {pbzxHead(1000, 1000, "anything stored"), Kind::Readable},
        {pbzxHead(1 << 24, 1000, "bvx2...."), Kind::Unreadable},
        {pbzxHead(1 << 24, 1000, "ZZZZZZZZ"), Kind::Unreadable},
        {"pbze", Kind::Unreadable},
        {"AA01rest", Kind::Unreadable},
        {"YAA1rest", Kind::Unreadable},
        {"<?xml version", Kind::NotAPayload},
        {"07070", Kind::NotAPayload},
        {"", Kind::NotAPayload},
    };
    for (const auto &c : cases) {
        const payload::Recognition r = recogniseText(c.head);
        EXPECT_EQ(r.kind, c.kind) << c.head;
        // A reason must be given for Unreadable and for no other kind.
        EXPECT_EQ(r.why.empty(), c.kind != Kind::Unreadable) << c.head;
    }
}

}  // namespace
