// SmallFileCache: one extraction per entry shared by every fetch, least recently used first
// out, never what a read holds, kept failures, and fetches of one entry from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "small_file_cache.h"

namespace {

// Entries named by letter, each of kSize bytes of its letter, and how often each was extracted.
constexpr size_t kSize = 1000;

class Entries {
public:
    SmallFileCache::Bytes fetch(SmallFileCache &cache, char name) {
        return cache.fetch(&names_[static_cast<unsigned char>(name)], [this, name] { return extract(name); });
    }
    std::optional<NSData> extract(char name) {
        ++extractions[name];
        if (name == 'x')
            return std::nullopt;  // an entry that fails
        void *block = std::malloc(kSize);
        std::memset(block, name, kSize);
        return NSData::dataWithBytesNoCopy(block, kSize);
    }
    std::map<char, int> extractions;

private:
    char names_[256] = {};
};

// Two entries and a little fit; a third does not.
constexpr size_t kTwoEntries = 2 * kSize + 1000;

TEST(SmallFileCache, DropsTheLeastRecentlyUsedEntryFirst) {
    const struct {
        const char *fetches;
        std::map<char, int> extractions;
    } cases[] = {
        {"aaaa", {{'a', 1}}},
        {"abab", {{'a', 1}, {'b', 1}}},
        {"abca", {{'a', 2}, {'b', 1}, {'c', 1}}},  // a was the least recent when c came
        {"abacb", {{'a', 1}, {'b', 2}, {'c', 1}}},  // a was used again, so b went
        {"abcabc", {{'a', 2}, {'b', 2}, {'c', 2}}},
        {"xxax", {{'x', 1}, {'a', 1}}},  // a failure is kept like contents
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fetches);
        SmallFileCache cache(kTwoEntries);
        Entries entries;
        for (const char *name = c.fetches; *name; ++name) {
            const SmallFileCache::Bytes bytes = entries.fetch(cache, *name);
            if (*name == 'x') {
                EXPECT_FALSE(bytes);
            } else {
                ASSERT_TRUE(bytes);
                EXPECT_EQ(bytes->view(), std::string(kSize, *name));
            }
        }
        EXPECT_EQ(entries.extractions, c.extractions);
    }
}

TEST(SmallFileCache, NeverDropsBytesAReadHolds) {
    SmallFileCache cache(kTwoEntries);
    Entries entries;
    const SmallFileCache::Bytes held = entries.fetch(cache, 'a');
    for (char name : {'b', 'c', 'd', 'e'})
        entries.fetch(cache, name);
    EXPECT_EQ(entries.fetch(cache, 'a'), held) << "the held copy is still the one shared";
    EXPECT_EQ(entries.extractions['a'], 1);

    // Held beyond the bound: kept while held, gone once let go and the cache is used again.
    SmallFileCache tiny(kSize / 2);
    const SmallFileCache::Bytes big = entries.fetch(tiny, 'f');
    EXPECT_EQ(entries.fetch(tiny, 'f'), big);
    const void *first = big->bytes();
    entries.fetch(tiny, 'g');
    EXPECT_EQ(entries.fetch(tiny, 'f')->bytes(), first);
    EXPECT_EQ(entries.extractions['f'], 1);
    EXPECT_EQ(entries.extractions['g'], 1);
}

TEST(SmallFileCache, ClearDropsWhatNoReadHolds) {
    SmallFileCache cache;
    Entries entries;
    const SmallFileCache::Bytes held = entries.fetch(cache, 'a');
    entries.fetch(cache, 'b');
    cache.clear();
    EXPECT_EQ(entries.fetch(cache, 'a'), held);
    entries.fetch(cache, 'b');
    EXPECT_EQ(entries.extractions, (std::map<char, int>{{'a', 1}, {'b', 2}}));
}

TEST(SmallFileCache, ConcurrentFetchesOfOneEntryWaitForOneExtraction) {
    constexpr int kThreads = 16;
    SmallFileCache cache;
    std::atomic<int> extractions = 0;
    std::latch start(kThreads);
    std::vector<SmallFileCache::Bytes> got(kThreads);
    const int entry = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            got[t] = cache.fetch(&entry, [&]() -> std::optional<NSData> {
                ++extractions;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others arrive meanwhile
                char *block = static_cast<char *>(std::malloc(5));
                std::memcpy(block, "bytes", 5);
                return NSData::dataWithBytesNoCopy(block, 5);
            });
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(extractions, 1);
    for (const SmallFileCache::Bytes &bytes : got) {
        ASSERT_EQ(bytes, got[0]);
        EXPECT_EQ(bytes->view(), "bytes");
    }
}

TEST(SmallFileCache, AnExtractionThatThrowsLeavesTheEntryToTheNextFetch) {
    SmallFileCache cache;
    const int entry = 0;
    std::latch extracting(1), waiting(1);
    std::atomic<int> extractions = 0;
    std::thread first([&] {
        EXPECT_THROW(cache.fetch(&entry,
                                 [&]() -> std::optional<NSData> {
                                     ++extractions;
                                     extracting.count_down();
                                     waiting.wait();
                                     throw std::runtime_error("no memory");
                                 }),
                     std::runtime_error);
    });
    extracting.wait();
    // A second fetch waits for the first extraction, then makes its own.
    std::thread second([&] {
        const SmallFileCache::Bytes bytes = cache.fetch(&entry, [&] {
            ++extractions;
            return std::optional<NSData>(NSData());
        });
        EXPECT_TRUE(bytes);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waiting.count_down();
    first.join();
    second.join();
    EXPECT_EQ(extractions, 2);
}

}  // namespace
