// The decoded chunks a payload stream keeps in unlinked files under TMPDIR: read in any
// order they are decoded about once, within the room the file system has, a failed write
// only ends the storing, a chunk whose bytes changed is never kept, the fill that decodes
// what is lacking ends with the stream, and nothing of the files is left after it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chunk_store.h"
#include "codec/mapped_buffer.h"
#include "chunk_table.h"
#include "decoded_stream.h"
#include "support/fixtures.h"
#include "support/memory_source.h"
#include "support/pbzx_writer.h"

namespace {

using payload::ChunkStore;
using testing_xar::descriptorsUnder;
using testing_xar::TemporaryDirectoryIs;
using payload::ChunkTable;
using payload::DecodedStream;
using payload::Wrapping;
using testing_payload::MemorySource;
using testing_payload::writePbzx;

constexpr uint64_t kMiB = 1u << 20;

// Three 4 KiB blocks of noise to one of text: it encodes to more than a store's smallest
// stream, so that the pass's own store is made for it (sized by the encoded bytes).
std::string mostlyNoise(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (i / 4096) % 4 == 0 ? "the store keeps what was decoded\n"[(i + seed) % 33] : static_cast<char>(random());
    return bytes;
}

std::string gzipOf(const std::string &data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A source that notes every read, so that a test can tell which chunks' encoded bytes were
// read since it last forgot; each read may be slowed, to catch a fill while it runs.
class NotingSource final : public xar::ByteSource {
public:
    explicit NotingSource(std::string bytes) : source(std::move(bytes)) {}
    bool readAt(uint64_t offset, std::span<uint8_t> out) const override {
        {
            std::lock_guard lock(mutex_);
            reads_.push_back({offset, out.size(), std::this_thread::get_id()});
        }
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return source.readAt(offset, out);
    }
    uint64_t size() const { return source.size(); }
    void forget() {
        std::lock_guard lock(mutex_);
        reads_.clear();
    }
    // How many times over each chunk's encoded bytes were read (bytes read within it over
    // its size).
    std::vector<double> timesRead(const ChunkTable &table) const {
        std::vector<double> times(table.chunks.size());
        std::lock_guard lock(mutex_);
        for (const auto &[offset, size, thread] : reads_) {
            const uint64_t end = offset + size;
            auto it = std::upper_bound(table.chunks.begin(), table.chunks.end(), offset,
                                       [](uint64_t at, const payload::Chunk &c) { return at < c.encodedOffset; });
            if (it != table.chunks.begin()) --it;
            for (; it != table.chunks.end() && it->encodedOffset < end; ++it) {
                const uint64_t from = std::max(offset, it->encodedOffset);
                const uint64_t to = std::min(end, it->encodedOffset + it->encodedSize);
                if (from < to)
                    times[static_cast<size_t>(it - table.chunks.begin())] +=
                        static_cast<double>(to - from) / static_cast<double>(it->encodedSize);
            }
        }
        return times;
    }
    // Bytes read by the thread on, or by any.
    uint64_t bytesRead(std::optional<std::thread::id> on = std::nullopt) const {
        std::lock_guard lock(mutex_);
        uint64_t total = 0;
        for (const Read &read : reads_) total += !on || read.thread == *on ? read.size : 0;
        return total;
    }

    MemorySource source;
    std::atomic<bool> slow = false;

private:
    mutable std::mutex mutex_;
    struct Read {
        uint64_t offset, size;
        std::thread::id thread;
    };
    mutable std::vector<Read> reads_;
};

// Chunks read (at least half their encoded bytes) since the source last forgot.
size_t chunksRead(const NotingSource &source, const ChunkTable &table) {
    const std::vector<double> times = source.timesRead(table);
    return static_cast<size_t>(std::count_if(times.begin(), times.end(), [](double t) { return t >= 0.5; }));
}

std::unique_ptr<DecodedStream> indexOf(const xar::ByteSource &source, uint64_t size, Wrapping wrapping,
                                       const std::string &data) {
    std::string why;
    uint64_t at = 0;
    bool same = true;
    auto stream = DecodedStream::index(
        source, size, wrapping, {},
        [&](std::span<const uint8_t> bytes) {
            same = same && at + bytes.size() <= data.size() && std::memcmp(data.data() + at, bytes.data(), bytes.size()) == 0;
            at += bytes.size();
            return true;
        },
        why);
    EXPECT_TRUE(stream) << why;
    EXPECT_TRUE(same && at == data.size()) << "the pass's bytes differ";
    return stream;
}

ChunkTable tableOf(const DecodedStream &stream, uint64_t sourceSize) {
    std::optional<ChunkTable> table = ChunkTable::load(stream.serialize(), sourceSize);
    EXPECT_TRUE(table);
    return table ? std::move(*table) : ChunkTable{};
}

// Every chunk read whole, in an order of seed's; answers the chunks that read wrong or
// failed, and the last failure's why.
size_t readChunksShuffled(DecodedStream &stream, const ChunkTable &table, const std::string &data, uint32_t seed,
                          std::string *lastWhy = nullptr, const std::function<void(size_t)> &afterEach = {}) {
    std::vector<size_t> order(table.chunks.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    size_t wrong = 0;
    std::string out;
    for (size_t i : order) {
        const payload::Chunk &chunk = table.chunks[i];
        out.assign(chunk.decodedSize, '\0');
        std::string why;
        const int64_t n = stream.read(chunk.decodedOffset, {reinterpret_cast<uint8_t *>(out.data()), out.size()}, why);
        if (n != static_cast<int64_t>(chunk.decodedSize) || out != data.substr(chunk.decodedOffset, chunk.decodedSize)) {
            ++wrong;
            if (lastWhy) *lastWhy = why;
        }
        if (afterEach) afterEach(i);
    }
    return wrong;
}

// Waits for what the store's threads do off the reader's; false if it never comes (the
// bound is there only so that a fault fails instead of hanging).
bool eventually(const std::function<bool()> &done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct StoreCase {
    const char *name;
    Wrapping wrapping;
    std::string data, encoded;
};

// More than a store's smallest stream, in many chunks: pbzx of 1 MiB chunks (one in five
// stored as it is), gzip in its ~8 MiB spans.
const std::vector<StoreCase> &storeCases() {
    static const std::vector<StoreCase> cases = [] {
        const std::string pbzx = mostlyNoise(24 * kMiB + 12345, 5);
        const std::string gzip = mostlyNoise(40 * kMiB + 777, 6);
        return std::vector<StoreCase>{
            {"pbzx", Wrapping::Pbzx, pbzx, writePbzx(pbzx, kMiB, [](size_t i) { return i % 5 == 3; })},
            {"gzip", Wrapping::Gzip, gzip, gzipOf(gzip)},
        };
    }();
    return cases;
}

// Indexed by the pass, read whole chunk by chunk in a shuffled order: the source is read
// only for chunks the pass did not leave in the store (its writers drop what they cannot
// take at once).
TEST(ChunkStoreTest, ChunksKeptByThePassAreNotDecodedAgainInAnyOrder) {
    for (const StoreCase &c : storeCases()) {
        SCOPED_TRACE(c.name);
        NotingSource source(c.encoded);
        std::unique_ptr<DecodedStream> stream = indexOf(source, source.size(), c.wrapping, c.data);
        ASSERT_TRUE(stream && stream->store());
        const ChunkTable table = tableOf(*stream, source.size());
        ASSERT_GE(table.chunks.size(), 4u);
        // Held before forgetting: a chunk the fill stores meanwhile was read before it was held.
        const size_t held = stream->store()->chunksHeld();
        EXPECT_GT(held, 0u) << "the pass kept nothing";
        source.forget();
        EXPECT_EQ(readChunksShuffled(*stream, table, c.data, 1), 0u);
        EXPECT_LE(chunksRead(source, table), table.chunks.size() - held)
            << "a chunk the pass kept was decoded again";
        EXPECT_EQ(readChunksShuffled(*stream, table, c.data, 2), 0u);
    }
}

// Loaded from its table and read in a shuffled order: a pbzx stream's fill decodes each
// chunk about once, a gzip stream's rebuild stores every span; read again, the source is
// not read at all.
TEST(ChunkStoreTest, ALoadedStreamReadInAnyOrderIsDecodedOnceThenServedFromItsStore) {
    for (const StoreCase &c : storeCases()) {
        SCOPED_TRACE(c.name);
        NotingSource source(c.encoded);
        const std::vector<uint8_t> saved = indexOf(MemorySource(c.encoded), c.encoded.size(), c.wrapping, c.data)->serialize();
        std::unique_ptr<DecodedStream> stream = DecodedStream::load(source, source.size(), saved);
        ASSERT_TRUE(stream && stream->store());
        const ChunkTable table = tableOf(*stream, source.size());
        EXPECT_EQ(readChunksShuffled(*stream, table, c.data, 3), 0u);
        if (c.wrapping == Wrapping::Pbzx) {
            // The fill decodes each chunk once; the few readers decoded before it started may
            // be decoded again by it when their writer dropped them.
            ASSERT_TRUE(eventually([&] { return stream->store()->chunksHeld() == table.chunks.size(); }))
                << stream->store()->chunksHeld() << " of " << table.chunks.size() << " held";
            const std::vector<double> times = source.timesRead(table);
            for (size_t i = 0; i < times.size(); ++i) EXPECT_LE(times[i], 2.01) << "chunk " << i;
            EXPECT_LE(std::accumulate(times.begin(), times.end(), 0.0), static_cast<double>(table.chunks.size()) + 4.5);
        } else {
            // The rebuild after the load stores every span in order.
            ASSERT_TRUE(eventually([&] { return stream->store()->chunksHeld() == table.chunks.size(); }))
                << stream->store()->chunksHeld() << " of " << table.chunks.size() << " held";
        }
        // A fill worker may still be on a chunk a reader's writer stored meanwhile: only the
        // reader's own decodes count.
        source.forget();
        EXPECT_EQ(readChunksShuffled(*stream, table, c.data, 4), 0u);
        EXPECT_EQ(source.bytesRead(std::this_thread::get_id()), 0u) << "a stored chunk was decoded again";
    }
}

// Chunk changed's encoded bytes altered after the table was made: its reads fail each time
// (none served from the store), every other chunk reads right, and it is never held.
TEST(ChunkStoreTest, AChunkChangedSinceItWasIndexedIsNeverStored) {
    const StoreCase &c = storeCases()[0];
    const std::vector<uint8_t> saved = indexOf(MemorySource(c.encoded), c.encoded.size(), c.wrapping, c.data)->serialize();
    const ChunkTable table = ChunkTable::load(saved, c.encoded.size()).value();
    // Chunk 3 is stored as it is (its bytes copied straight out), chunk 7 is xz.
    for (size_t changed : {size_t{3}, size_t{7}}) {
        SCOPED_TRACE("chunk " + std::to_string(changed));
        const payload::Chunk &chunk = table.chunks[changed];
        NotingSource source(c.encoded);
        source.source.bytes[chunk.encodedOffset + chunk.encodedSize / 2] ^= 0x20;
        std::unique_ptr<DecodedStream> stream = DecodedStream::load(source, source.size(), saved);
        ASSERT_TRUE(stream && stream->store());
        for (uint32_t round : {5u, 6u}) {
            std::string why;
            EXPECT_EQ(readChunksShuffled(*stream, table, c.data, round, &why), 1u);
            EXPECT_NE(why.find("changed since it was indexed"), std::string::npos) << why;
            EXPECT_FALSE(stream->store()->holds(changed));
        }
        // Once every other chunk is held, the changed one is still read from the source.
        ASSERT_TRUE(eventually([&] { return stream->store()->chunksHeld() == table.chunks.size() - 1; }));
        EXPECT_FALSE(stream->store()->holds(changed));
        source.forget();
        std::string out(chunk.decodedSize, '\0'), why;
        EXPECT_EQ(stream->read(chunk.decodedOffset, {reinterpret_cast<uint8_t *>(out.data()), out.size()}, why), -1);
        EXPECT_NE(why.find("changed since it was indexed"), std::string::npos) << why;
        EXPECT_GE(source.timesRead(table)[changed], 1.0);
    }
}

// Readers jumping about on several threads: the fill decodes each chunk once, and they get
// their bytes; a cancel or the stream's end while the fill runs ends it.
TEST(ChunkStoreTest, ReadsJumpingAboutAreServedByTheFill) {
    const StoreCase &c = storeCases()[0];
    const std::vector<uint8_t> saved = indexOf(MemorySource(c.encoded), c.encoded.size(), c.wrapping, c.data)->serialize();
    const ChunkTable table = ChunkTable::load(saved, c.encoded.size()).value();
    {
        NotingSource source(c.encoded);
        std::unique_ptr<DecodedStream> stream = DecodedStream::load(source, source.size(), saved);
        ASSERT_TRUE(stream);
        std::atomic<size_t> wrong = 0;
        std::vector<std::thread> readers;
        for (uint32_t t = 0; t < 4; ++t)
            readers.emplace_back([&, t] {
                std::mt19937 random(t + 10);
                for (int i = 0; i < 40; ++i) {
                    const uint64_t offset = random() % c.data.size();
                    std::string out(1 + random() % (2 * kMiB), '\0'), why;
                    const int64_t n = stream->read(offset, {reinterpret_cast<uint8_t *>(out.data()), out.size()}, why);
                    const std::string want = c.data.substr(offset, out.size());
                    if (n != static_cast<int64_t>(want.size()) || out.compare(0, want.size(), want) != 0) ++wrong;
                }
            });
        for (std::thread &reader : readers) reader.join();
        EXPECT_EQ(wrong.load(), 0u);
        ASSERT_TRUE(eventually([&] { return stream->store()->chunksHeld() == table.chunks.size(); }))
            << "the fill did not store the rest";
        const std::vector<double> times = source.timesRead(table);
        // The reads before the one that starts the fill decode up to three chunks each, which
        // the fill may decode again.
        EXPECT_LE(std::accumulate(times.begin(), times.end(), 0.0), static_cast<double>(table.chunks.size()) + 9.5);
    }
    // Stopped mid-fill: cancelled, then gone; gone without a cancel.
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "destroyed");
        NotingSource source(c.encoded);
        source.slow = true;
        std::unique_ptr<DecodedStream> stream = DecodedStream::load(source, source.size(), saved);
        ASSERT_TRUE(stream);
        std::string why;
        // Two jumps start the fill; the test stops it while the second read's chunk is the
        // only one it has surely stored.
        for (size_t i : {size_t{20}, size_t{2}}) {
            std::string out(100, '\0');
            EXPECT_EQ(stream->read(table.chunks[i].decodedOffset + 7, {reinterpret_cast<uint8_t *>(out.data()), out.size()},
                                   why),
                      100)
                << why;
            EXPECT_TRUE(out == c.data.substr(table.chunks[i].decodedOffset + 7, 100));
        }
        EXPECT_LT(stream->store()->chunksHeld(), table.chunks.size()) << "the fill was over before the test stopped it";
        if (cancel) {
            stream->cancel();
            std::string out(100, '\0');
            EXPECT_EQ(stream->read(table.chunks[12].decodedOffset, {reinterpret_cast<uint8_t *>(out.data()), out.size()},
                                   why),
                      -1);
        }
        stream.reset();
    }
}

// A stream with a store: its files are open under TMPDIR, unlinked, while it lives, and none
// is once it is gone, nor is it counted among the open stores.
TEST(ChunkStoreTest, NoStoreFileOutlivesItsStream) {
    for (const StoreCase &c : storeCases()) {
        SCOPED_TRACE(c.name);
        testing_xar::TempDir tmp;
        const TemporaryDirectoryIs tmpdir(tmp.path().string());
        const size_t open = ChunkStore::storesOpen();
        NotingSource source(c.encoded);
        const std::vector<uint8_t> saved = [&] {
            std::unique_ptr<DecodedStream> passed = indexOf(source, source.size(), c.wrapping, c.data);
            EXPECT_TRUE(passed && passed->store() && passed->store()->chunksHeld() > 0);
            EXPECT_EQ(ChunkStore::storesOpen(), open + 1);
            EXPECT_EQ(descriptorsUnder(tmp.path()), static_cast<int>(ChunkStore::kFiles));
            return passed->serialize();
        }();
        EXPECT_EQ(ChunkStore::storesOpen(), open);
        EXPECT_EQ(descriptorsUnder(tmp.path()), 0);
        {
            std::unique_ptr<DecodedStream> loaded = DecodedStream::load(source, source.size(), saved);
            ASSERT_TRUE(loaded);
            const ChunkTable table = tableOf(*loaded, source.size());
            EXPECT_EQ(readChunksShuffled(*loaded, table, c.data, 7), 0u);
            EXPECT_EQ(ChunkStore::storesOpen(), open + 1);
            EXPECT_GT(descriptorsUnder(tmp.path()), 0);
            EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a store file has a name";
            // Gone while its fill or rebuild may still run.
        }
        EXPECT_EQ(ChunkStore::storesOpen(), open);
        EXPECT_EQ(descriptorsUnder(tmp.path()), 0);
    }
}

// A put of a chunk that another put (a reader's decode, through its writer) is writing
// answers that it is stored: the fill, which takes a false answer for a full store and ends,
// must not end because it lost that race.
TEST(ChunkStoreTest, APutRacingAnotherOfTheSameChunkAnswersStored) {
    testing_xar::TempDir tmp;
    const TemporaryDirectoryIs tmpdir(tmp.path().string());
    constexpr size_t kChunk = 16 * kMiB, kChunks = 24;
    ChunkStore store(kChunks * kChunk);
    ChunkStore::Writer writer(store, nullptr, true);
    auto bytes = std::make_shared<xar::MappedBuffer>(kChunk);
    std::memset(bytes->data(), 0x5a, kChunk);
    size_t caught = 0, refused = 0;
    for (size_t i = 0; i < kChunks; ++i) {
        const uint64_t before = store.heldBytes();
        writer.keep(i, i * kChunk, bytes);
        // The file counts a write's bytes as it begins it: then the writer's put is under way.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (store.heldBytes() == before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_NE(store.heldBytes(), before) << "the writer dropped chunk " << i;
        const bool inFlight = !store.holds(i);
        const bool stored = store.put(i, i * kChunk, {bytes->data(), kChunk}, ChunkStore::Room::Keep);
        if (inFlight) ++caught;
        if (inFlight && !stored) ++refused;
        // The writer takes a chunk only while a thread of its own is free.
        ASSERT_TRUE(eventually([&] { return store.holds(i); })) << "chunk " << i;
    }
    EXPECT_EQ(refused, 0u) << "of " << caught << " puts made while the writer's was under way";
    if (caught == 0) GTEST_SKIP() << "every write ended before the second put: nothing raced";
}

// Run again by the test below in a mount namespace of its own, with TMPDIR on a 24 MiB
// tmpfs: a 64 MiB stream's store has room (half the free space) for 12 of its chunks.
TEST(ChunkStoreTest, AtItsRoomTheStoreGivesWayAndEveryReadStaysRight) {
    const char *small = std::getenv("PELTO_TEST_SMALL_TMPDIR");
    if (!small) {
        if (::geteuid() != 0 || std::system("unshare --mount --propagation private true 2>/dev/null") != 0)
            GTEST_SKIP() << "needs root and mount namespaces for a tmpfs of its own";
        testing_xar::TempDir mountPoint;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string command =
            "unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=24m store-test \"$1\" && "
            "PELTO_TEST_SMALL_TMPDIR=\"$1\" exec \"$2\" "
            "--gtest_filter=ChunkStoreTest.AtItsRoomTheStoreGivesWayAndEveryReadStaysRight' "
            "sh " + mountPoint.path().string() + " " + self + " > " + (mountPoint.path() / "log").string() + " 2>&1";
        const int status = std::system(command.c_str());
        EXPECT_EQ(status, 0) << "the run in a namespace failed; see its output:\n"
                             << testing_xar::readFile((mountPoint.path() / "log").string());
        return;
    }
    const TemporaryDirectoryIs tmpdir(small);
    auto usedNow = [&] {
        struct statvfs fs {};
        EXPECT_EQ(::statvfs(small, &fs), 0);
        return (uint64_t{fs.f_blocks} - fs.f_bfree) * fs.f_frsize;
    };
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(small, &fs), 0);
    const uint64_t used = usedNow(), room = uint64_t{fs.f_bavail} * fs.f_frsize / 2;
    const std::string data = mostlyNoise(64 * kMiB + 999, 8);
    const std::string encoded = writePbzx(data, kMiB, [](size_t i) { return i % 2 == 0; });
    for (bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "loaded from its table" : "from the pass");
        NotingSource source(encoded);
        std::unique_ptr<DecodedStream> stream = indexOf(source, source.size(), Wrapping::Pbzx, data);
        ASSERT_TRUE(stream && stream->store());
        if (loaded) {
            const std::vector<uint8_t> saved = stream->serialize();
            stream.reset();
            stream = DecodedStream::load(source, source.size(), saved);
            ASSERT_TRUE(stream && stream->store());
        }
        const ChunkTable table = tableOf(*stream, source.size());
        uint64_t mostHeld = 0, mostUsed = 0;
        std::vector<bool> everHeld(table.chunks.size());
        auto look = [&](size_t) {
            mostHeld = std::max(mostHeld, stream->store()->heldBytes());
            mostUsed = std::max(mostUsed, usedNow() - used);
            for (size_t i = 0; i < everHeld.size(); ++i) everHeld[i] = everHeld[i] || stream->store()->holds(i);
        };
        for (uint32_t round : {11u, 12u}) EXPECT_EQ(readChunksShuffled(*stream, table, data, round, nullptr, look), 0u);
        EXPECT_GT(mostHeld, 0u);
        EXPECT_LE(mostHeld, room);
        EXPECT_LE(mostUsed, room + kMiB) << "released chunks still take the file system's blocks";
        // Full, it took the chunks read since by giving way for them.
        EXPECT_GT(static_cast<uint64_t>(std::count(everHeld.begin(), everHeld.end(), true)), 2 * room / kMiB);
        EXPECT_LE(stream->store()->heldBytes(), room);
        EXPECT_EQ(readChunksShuffled(*stream, table, data, 13, nullptr, look), 0u);
        EXPECT_LE(mostHeld, room);
        stream.reset();
        EXPECT_EQ(usedNow(), used) << "the store's files left blocks taken";
    }
}

// A write refused past the process's file size limit (EFBIG, SIGXFSZ ignored; the one at
// the limit cut short) ends the storing: reads are right, the chunks kept before it still
// serve, and nothing more is stored, by that store or by another made for the stream.
TEST(ChunkStoreTest, AFailedWriteOnlyEndsTheStoring) {
    const StoreCase &c = storeCases()[0];
    testing_xar::TempDir tmp;
    const TemporaryDirectoryIs tmpdir(tmp.path().string());
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    struct Restore {
        rlimit limit;
        void (*handler)(int);
        ~Restore() {
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, handler);
        }
    } restore{was, ::signal(SIGXFSZ, SIG_IGN)};
    rlimit small = was;
    small.rlim_cur = 4 * kMiB + kMiB / 2 + 17;  // chunks 0 to 3 fit, at their decoded offsets
    NotingSource source(c.encoded);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::unique_ptr<DecodedStream> stream = indexOf(source, source.size(), c.wrapping, c.data);
    ASSERT_TRUE(stream && stream->store());
    const ChunkTable table = tableOf(*stream, source.size());
    const ChunkStore &store = *stream->store();
    EXPECT_FALSE(store.storing()) << "the stream's store is not the one whose write failed";
    std::vector<bool> held(table.chunks.size());
    for (size_t i = 0; i < held.size(); ++i) held[i] = store.holds(i);
    for (uint32_t round : {21u, 22u}) EXPECT_EQ(readChunksShuffled(*stream, table, c.data, round), 0u);
    uint64_t heldBytes = 0;
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(store.holds(i), held[i]) << "chunk " << i;
        if (!store.holds(i)) continue;
        heldBytes += table.chunks[i].decodedSize;
        EXPECT_LE(table.chunks[i].decodedOffset + table.chunks[i].decodedSize, small.rlim_cur) << "chunk " << i;
    }
    EXPECT_EQ(store.heldBytes(), heldBytes) << "the write cut short is still counted";
    EXPECT_FALSE(store.storing());
}

}  // namespace
