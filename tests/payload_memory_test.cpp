// A payload's cpio archive of one name repeated 262,144 times (a gigabyte of link texts or
// of hard-linked files) makes a tree of one entry, and the builder keeps no more of it than
// of one: each runs in a process of its own (support/payload_memory.cpp) whose peak
// resident memory is measured. How long each may take is ctest's timeout for these tests.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/fixtures.h"
#include "support/process.h"

using namespace testing_xar;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct RepeatedName {
    const char *kind;  // what pelto-payload-memory feeds
    const char *count;
};

void PrintTo(const RepeatedName &c, std::ostream *out) { *out << c.kind; }

class PayloadMemory : public ::testing::TestWithParam<RepeatedName> {};

TEST_P(PayloadMemory, ARepeatedNameCostsOneEntry) {
    TempDir dir;
    Process measure({PELTO_PAYLOAD_MEMORY, GetParam().kind, GetParam().count}, dir.path());
    ASSERT_EQ(measure.wait(300), 0) << measure.errors();
    std::istringstream out(measure.output());
    std::string outcome;
    uint64_t nodes = 0, peakKiB = 0;
    out >> outcome >> nodes >> peakKiB;
    ASSERT_EQ(outcome, "tree") << measure.output();
    EXPECT_EQ(nodes, 2u) << "the root and the name";
    RecordProperty("peak_resident_bytes", std::to_string(peakKiB * 1024));
    // The process itself, and the nodes of the directories' entries let go (64 bytes and a
    // name each, as many as there were): holding every text would take a gigabyte.
    if (!kSanitized) {
        EXPECT_LT(peakKiB, 64u * 1024) << "peak resident memory, KiB";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PayloadMemory,
                         ::testing::Values(RepeatedName{"links", "262144"}, RepeatedName{"hardlinks", "262144"},
                                           RepeatedName{"directories", "16384"}),
                         [](const auto &info) { return std::string(info.param.kind); });

}  // namespace
