// TOCs whose elements or entries would cost memory out of all proportion to their XML, and
// the largest of their kind an archive may hold. Each is opened and indexed whole, every
// item asked for its names and attributes as a volume listed whole asks, in a process of
// its own whose peak resident memory is measured: refused or opened, none may need more
// than 1.5 times its XML plus 64 MiB, and those refused, read only a little way, not even
// 64 MiB. How long each may take is ctest's timeout for these tests.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/process.h"
#include "support/xar_writer.h"

using namespace testing_xar;

namespace {

// Sanitizers multiply what memory a process takes: there only the outcome is checked.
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

constexpr uint64_t kMiB = 1 << 20;
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n<toc>"
    "<checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum>";
const std::string kTail = "</toc>\n</xar>\n";

enum class Outcome {
    Opens,          // within 1.5 times its XML plus 64 MiB
    RefusedAtOnce,  // within 64 MiB: read only a little way
};

struct Case {
    const char *name;  // of the test
    Outcome outcome;
    std::function<std::vector<Repeated>()> xml;
};

std::vector<Repeated> inToc(std::vector<Repeated> body) {
    body.insert(body.begin(), {kHead});
    body.push_back({kTail});
    return body;
}

std::string times(std::string_view piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

const std::string kMiBOfA(kMiB, 'a');

// count entries holding inside, all the same.
std::function<std::vector<Repeated>()> entriesWith(std::function<std::string()> inside, uint64_t count) {
    return [=] { return inToc({{"<file id=\"1\"><name>f</name><type>file</type>" + inside() + "</file>", count}}); };
}

// count entries with a note each, all different, of text after a number.
std::function<std::vector<Repeated>()> entriesWithNotes(std::function<std::string()> text, int count) {
    return [=] {
        const std::string common = text();
        std::vector<Repeated> body;
        for (int i = 0; i < count; ++i) {
            body.push_back({"<file><name>f" + std::to_string(i) + "</name><type>file</type><note>" + std::to_string(i)});
            body.push_back({common});
            body.push_back({"</note></file>"});
        }
        return inToc(body);
    };
}

std::vector<Repeated> deepLongNames() {
    // 200 directories deep, every name 1000 bytes: 20,000 files there have paths of 200 KB.
    std::string down, files, up;
    for (int level = 0; level < 200; ++level) {
        down += "<file><name>" + std::to_string(1000 + level) + std::string(996, 'd') + "</name><type>directory</type>";
        up += "</file>";
    }
    for (int i = 0; i < 20000; ++i) files += "<file><name>" + std::to_string(i) + "</name><type>file</type></file>";
    return inToc({{down}, {files}, {up}});
}

std::string attributes(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=''";
    return out;
}

const Case kCases[] = {
    {"NameOfAlmostAGiB", Outcome::RefusedAtOnce,
     [] {
         return inToc({{"<file id=\"1\"><name>"}, {kMiBOfA, 1023}, {kMiBOfA.substr(4096)},
                       {"</name><type>file</type></file>"}});
     }},
    {"TenMillionTinyEntries", Outcome::RefusedAtOnce,
     [] { return inToc({{times("<file><name>a</name></file>", 10000), 1000}}); }},
    {"TextOfAGiBInAnEntry", Outcome::RefusedAtOnce,
     [] { return inToc({{"<file><name>a</name><note>"}, {kMiBOfA, 1000}, {"</note></file>"}}); }},
    {"CommentOfAGiBInTheToc", Outcome::RefusedAtOnce, [] { return inToc({{"<!--"}, {kMiBOfA, 1000}, {"-->"}}); }},
    {"TextOfAGiBBeforeTheToc", Outcome::RefusedAtOnce,
     [] {
         std::vector<Repeated> xml = inToc({});
         xml.front().bytes.replace(xml.front().bytes.find("<toc>"), 5, "<subdoc>");
         xml.insert(xml.begin() + 1, {{kMiBOfA, 1000}, {"</subdoc><toc>"}});
         return xml;
     }},
    {"PathsOf200KBytes", Outcome::RefusedAtOnce, deepLongNames},
    {"ElementWithAMillionChildren", Outcome::RefusedAtOnce,
     entriesWith([] { return "<x>" + times("<a/>", 1000000) + "</x>"; }, 1)},
    {"TextsOf9MB", Outcome::Opens, entriesWithNotes([] { return times("0123456789", 990000); }, 12)},
    {"TextsJustOverAMiB", Outcome::Opens, entriesWithNotes([] { return std::string(kMiB + 100, 'n'); }, 100)},
    {"EntriesOf60000Elements", Outcome::Opens, entriesWith([] { return "<x>" + times("<a/>", 60000) + "</x>"; }, 40)},
    {"EntriesOf60000Attributes", Outcome::Opens, entriesWith([] { return "<x" + attributes(60000) + "/>"; }, 50)},
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class TocMemory : public ::testing::TestWithParam<Case> {};

TEST_P(TocMemory, StaysInProportionToTheXml) {
    const Case &c = GetParam();
    const std::vector<Repeated> xml = c.xml();
    uint64_t xmlBytes = 0;
    for (const Repeated &piece : xml) xmlBytes += piece.bytes.size() * piece.times;
    XarWriter writer;
    writer.tocCompressed = compressZlibRepeated(xml);
    writer.tocUncompressedLength = xmlBytes;
    TempDir dir;
    const std::string path = dir.write("a.xar", writer.buildDocument(""));

    Process measure({PELTO_INDEX_MEMORY, path}, dir.path());
    ASSERT_EQ(measure.wait(300), 0) << measure.errors();
    std::istringstream out(measure.output());
    std::string outcome;
    uint64_t peakKiB = 0, entries = 0;
    out >> outcome;
    if (outcome == "opened") out >> entries;
    out >> peakKiB;
    const bool opens = c.outcome == Outcome::Opens;
    ASSERT_EQ(outcome, opens ? "opened" : "refused") << measure.output();
    if (opens) {
        EXPECT_GT(entries, 0u);
    }

    const uint64_t peak = peakKiB * 1024;
    const uint64_t bound = c.outcome == Outcome::RefusedAtOnce ? 64 * kMiB : xmlBytes + xmlBytes / 2 + 64 * kMiB;
    RecordProperty("peak_resident_bytes", std::to_string(peak));
    if (!kSanitized) {
        EXPECT_LE(peak, bound) << "peak " << peak / kMiB << " MiB for " << xmlBytes / kMiB << " MiB of XML";
    }
}

INSTANTIATE_TEST_SUITE_P(Tocs, TocMemory, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
