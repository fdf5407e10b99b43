// Writes pbzx streams for the tests: chunks through liblzma, some stored, and the pieces
// that lying streams are put together from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace testing_payload {

// One complete .xz stream of data (preset 1, CRC-64).
std::string xzStream(std::string_view data);
// xz as it is, its block header saying the LZMA2 dictionary is dictionary bytes (one of
// 2^n or 3 * 2^n): a decoder of it needs that much, whatever the encoder used.
std::string withDictionary(std::string xz, uint32_t dictionary);
// "pbzx" and the chunk size, big-endian.
std::string pbzxHeader(uint64_t chunkSize);
// A chunk: its decoded size, the stored size, then the stored bytes.
std::string pbzxChunk(uint64_t decodedSize, std::string_view stored);

// data in chunks of chunkSize, each compressed to xz; stored raw where stored(index) says
// so (and where xz would not make it smaller, as Apple's writer does).
std::string writePbzx(std::string_view data, uint64_t chunkSize,
                      const std::function<bool(size_t index)> &stored = {});

}  // namespace testing_payload
