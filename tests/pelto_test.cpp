// Pelto, the delegate: listings, attributes and contents, with the POSIX errors it answers.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pelto.h"
#include "support/counting_pelto.h"
#include "support/fixtures.h"
#include "support/xar_writer.h"

using namespace testing_xar;

namespace {

// Each test gets a new archive with one entry of every kind the delegate treats differently: files
// with and without data, nested folders, a file whose data fails its check, and a fifo. The tests
// then ask one Pelto about it by absolute path, through helpers that tell nil from empty.
class PeltoTest : public ::testing::Test {
protected:
    void SetUp() override {
        XarWriter writer;
        // Every data call puts bytes on the writer's heap and returns the element that points at
        // them, so the whole table of contents has to be composed before build is called.
        const std::string toc =
            fileXml("readme", "file", "<mode>0640</mode>" + writer.data("read me\n")) + fileXml("empty", "file") +
            fileXml("docs", "directory", fileXml("guide", "file", writer.data("guide")) + fileXml("sub", "directory")) +
            fileXml("broken", "file", corruptData(writer, "these bytes do not match")) +
            fileXml("fifo", "fifo");
        pelto_ = Pelto::fromXARFile(dir_.write("a.xar", writer.build(toc)).c_str());
        // A fatal failure in SetUp keeps the test body from running, so the tests can use pelto_
        // without checking it.
        ASSERT_TRUE(pelto_->valid());
    }
    std::set<std::string> list(const char *path) {
        // The slot starts with a code no listing answers, so a call that merely left it alone
        // would be noticed. Attributes keep the opposite rule: on success they leave the slot as
        // it was.
        std::optional<NSError> error = NSError::posixError(99);
        const auto *names = pelto_->contentsOfDirectoryAtPath(path, error);
        EXPECT_TRUE(names) << path;
        EXPECT_FALSE(error) << "a listing overwrites the slot with nothing";
        // A set ignores the order of the names, but it would also hide a name listed twice.
        return names ? std::set<std::string>(names->begin(), names->end()) : std::set<std::string>{};
    }
    std::string contents(const char *path) {
        const auto data = pelto_->contentsAtPath(path);
        // The marker keeps a nil answer apart from empty data, which comes back as "".
        return data ? std::string(data->view()) : "<nil>";
    }

    // Declared before pelto_ and so destroyed after it: the archive's folder outlives the object
    // that reads from it.
    TempDir dir_;
    std::unique_ptr<Pelto> pelto_;
};

TEST_F(PeltoTest, ListsDirectories) {
    EXPECT_EQ(list("/"), (std::set<std::string>{"readme", "empty", "docs", "broken", "fifo"}));
    EXPECT_EQ(list("/docs"), (std::set<std::string>{"guide", "sub"}));
    EXPECT_EQ(list("/docs/sub"), std::set<std::string>{});
}

TEST_F(PeltoTest, ListingAnswersTheErrorOfEachKindOfPath) {
    // Paths are matched as spelt. A trailing slash finds nothing, so "/docs/" is missing although
    // "/docs" lists, and "/readme/" answers ENOENT where "/readme" answers ENOTDIR.
    const struct {
        const char *path;
        int code;
    } cases[] = {{"/readme", ENOTDIR}, {"/empty", ENOTDIR}, {"/fifo", ENOTDIR}, {"/docs/guide", ENOTDIR},
                 {"/missing", ENOENT}, {"/docs/", ENOENT},  {"", ENOENT},     {"/readme/", ENOENT}};
    for (const auto &c : cases) {
        std::optional<NSError> error;
        EXPECT_EQ(pelto_->contentsOfDirectoryAtPath(c.path, error), nullptr) << c.path;
        EXPECT_EQ(error, NSError::posixError(c.code)) << c.path;
    }
}

TEST_F(PeltoTest, AttributesLeaveTheSlotAloneOnSuccess) {
    std::optional<NSError> error = NSError::posixError(99);
    const NSFileAttributes *readme = pelto_->attributesOfItemAtPath("/readme", error);
    ASSERT_TRUE(readme);
    EXPECT_EQ(readme->NSFileType, NSFileTypeRegular);
    // "read me\n" is seven characters and the newline.
    EXPECT_EQ(readme->NSFileSize, 8);
    EXPECT_EQ(readme->NSFilePosixPermissions, 0640);
    EXPECT_EQ(error, NSError::posixError(99));
    // This compares addresses, not values: callers are handed a pointer to attributes the delegate
    // keeps, not a new object.
    EXPECT_EQ(pelto_->attributesOfItemAtPath("/readme", error), readme) << "the same object every time";

    const NSFileAttributes *root = pelto_->attributesOfItemAtPath("/", error);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->NSFileType, NSFileTypeDirectory);

    // "docs" has no leading slash and is not taken as relative to the root.
    for (const char *path : {"/missing", "/docs/", "docs"}) {
        std::optional<NSError> missing;
        EXPECT_EQ(pelto_->attributesOfItemAtPath(path, missing), nullptr) << path;
        EXPECT_EQ(missing, NSError::posixError(ENOENT)) << path;
    }
}

TEST_F(PeltoTest, ExtractsContentsAnewOnEveryRequest) {
    EXPECT_EQ(contents("/readme"), "read me\n");
    EXPECT_EQ(contents("/docs/guide"), "guide");
    // Both results have to be alive at once for the addresses to mean anything; a block freed
    // early could be handed out again at the same address.
    const auto first = pelto_->contentsAtPath("/readme");
    const auto second = pelto_->contentsAtPath("/readme");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->bytes(), second->bytes()) << "each request gets its own block";
    // Having no data is not a failure: an empty file and folders, the root included, answer empty
    // data, and nil is left for missing entries and failed extractions.
    EXPECT_EQ(contents("/empty"), "");
    EXPECT_EQ(contents("/"), "");
    EXPECT_EQ(contents("/docs/sub"), "");
    EXPECT_EQ(contents("/missing"), "<nil>");
    EXPECT_EQ(contents("/broken"), "<nil>") << "a failed extraction of a file with data is nil";
    EXPECT_EQ(contents("/readme"), "read me\n") << "and the archive keeps serving";
}

// Links and extended attributes, with the error each kind of entry answers.
TEST(PeltoBeyond, LinksAndExtendedAttributesAnswerWhatTheArchiveHolds) {
    TempDir dir;
    XarWriter writer;
    // An extended attribute has the same inner elements as file data, so one is made by swapping
    // the outer tags: "<data>" is the first 6 characters and "</data>" the last 7. The end is
    // counted from the new size, since the first replacement lengthens the string.
    std::string ea = writer.data("quarantined", Encoding::Gzip);
    ea.replace(0, 6, "<ea><name>com.apple.quarantine</name>");
    ea.replace(ea.size() - 7, 7, "</ea>");
    // Recorded 64 KiB and a byte, more than Linux hands out; its data would not even decode.
    const std::string big = "<ea><name>user.big</name><offset>" + std::to_string(writer.heapBytes("x")) +
                            "</offset><length>1</length><size>65537</size></ea>";
    std::string bad = corruptData(writer, "bad value");
    bad.replace(0, 6, "<ea><name>user.bad</name>");
    bad.replace(bad.size() - 7, 7, "</ea>");
    // The ids are written by hand where a hard link refers to them: member points at 8, the
    // original, while orphan points at 99, which no entry has. The same attribute element serves
    // two entries, both pointing at the same heap bytes.
    const std::string toc =
        fileXml("link", "symlink", "<link> a/../b </link>") + fileXml("textless", "symlink") +
        fileXml("file", "file", writer.data("data") + ea + bad + big) +
        "<file id=\"8\"><name>original</name><type link=\"original\">hardlink</type>" + ea + "</file>" +
        "<file id=\"9\"><name>member</name><type link=\"8\">hardlink</type></file>" +
        "<file id=\"10\"><name>orphan</name><type link=\"99\">hardlink</type></file>";
    auto pelto = Pelto::fromXARFile(dir.write("a.xar", writer.build(toc)).c_str());
    ASSERT_TRUE(pelto->valid());
    EXPECT_TRUE(pelto->respondsToExtendedAttributes());

    // The target comes back with its spaces and its ".." untouched. A symlink without a link text
    // is EIO, a fault of the archive; anything that is no symlink is EINVAL.
    const struct {
        const char *path;
        std::optional<std::string> target;
        int error;
    } links[] = {{"/link", " a/../b ", 0}, {"/textless", std::nullopt, EIO}, {"/file", std::nullopt, EINVAL},
                 {"/", std::nullopt, EINVAL}, {"/missing", std::nullopt, ENOENT}};
    for (const auto &c : links) {
        std::optional<NSError> error;
        EXPECT_EQ(pelto->destinationOfSymbolicLinkAtPath(c.path, error), c.target) << c.path;
        EXPECT_EQ(error, c.error ? std::optional<NSError>(NSError::posixError(c.error)) : std::nullopt) << c.path;
    }

    // A hard link member shows the attributes of its original. An entry without any answers an
    // empty list, and only a missing path answers null.
    const struct {
        const char *path;
        std::optional<std::vector<std::string>> names;
    } lists[] = {{"/file", std::vector<std::string>{"com.apple.quarantine", "user.bad", "user.big"}},
                 {"/member", std::vector<std::string>{"com.apple.quarantine"}},
                 {"/orphan", std::vector<std::string>{}},
                 {"/link", std::vector<std::string>{}},
                 {"/", std::vector<std::string>{}},
                 {"/missing", std::nullopt}};
    for (const auto &c : lists) {
        std::optional<NSError> error;
        const std::vector<std::string_view> *names = pelto->extendedAttributesOfItemAtPath(c.path, error);
        EXPECT_EQ(names ? std::optional<std::vector<std::string>>(std::vector<std::string>(names->begin(), names->end()))
                        : std::nullopt,
                  c.names)
            << c.path;
    }

    // A position counts into the decoded value: 5 skips "quara" and leaves "ntined". One past the
    // end gives an empty value and no error. The size is checked before the interruption, so
    // user.big answers E2BIG even when the request is interrupted.
    const struct {
        const char *path;
        const char *name;
        uint64_t position;
        std::optional<std::string> value;
        int error;
        bool interrupted = false;  // the request, before the value is decoded
    } values[] = {{"/file", "com.apple.quarantine", 0, "quarantined", 0},
                  {"/file", "com.apple.quarantine", 5, "ntined", 0},
                  {"/file", "com.apple.quarantine", 99, "", 0},
                  {"/member", "com.apple.quarantine", 0, "quarantined", 0},
                  {"/file", "user.bad", 0, std::nullopt, EIO},
                  {"/file", "user.com.apple.quarantine", 0, std::nullopt, ENODATA},
                  {"/orphan", "com.apple.quarantine", 0, std::nullopt, ENODATA},
                  {"/missing", "com.apple.quarantine", 0, std::nullopt, ENOENT},
                  {"/file", "user.big", 0, std::nullopt, E2BIG},  // told by its size, never decoded
                  {"/file", "user.big", 0, std::nullopt, E2BIG, true},
                  {"/file", "com.apple.quarantine", 0, std::nullopt, EINTR, true},
                  {"/file", "com.apple.quarantine", 0, "quarantined", 0}};  // and read again after it
    struct Interrupted : GMRequest {
        bool interrupted() const override { return true; }
    };
    const Interrupted interrupted;
    const GMRequest going;
    for (const auto &c : values) {
        SCOPED_TRACE(std::string(c.path) + " " + c.name);
        std::optional<NSError> error;
        // Bound by reference, so the override of interrupted() survives; a copy into a GMRequest
        // would lose it.
        const GMRequest &request = c.interrupted ? static_cast<const GMRequest &>(interrupted) : going;
        const std::optional<NSData> value = pelto->valueOfExtendedAttribute(c.name, c.path, c.position, request, error);
        EXPECT_EQ(value ? std::optional<std::string>(value->view()) : std::nullopt, c.value);
        if (c.error) {
            EXPECT_EQ(error, NSError::posixError(c.error));
        }
    }
    // A hard link whose original is missing has nothing to read and no open.
    EXPECT_FALSE(pelto->contentsAtPath("/orphan"));
    // The orphan fails at the open already, with EIO, so no read has to find out. The member opens
    // onto an original that has no data, which reads as empty.
    std::shared_ptr<GMUserData> userData;
    std::optional<NSError> error;
    EXPECT_FALSE(pelto->openFileAtPath("/orphan", O_RDONLY, userData, error));
    EXPECT_EQ(error, NSError::posixError(EIO));
    EXPECT_EQ(std::string(pelto->contentsAtPath("/member")->view()), "");

    auto plain = Pelto::fromXARFile(dir.write("plain.xar", XarWriter().build(fileXml("f", "file"))).c_str());
    EXPECT_FALSE(plain->respondsToExtendedAttributes()) << "no entry has any";
    EXPECT_FALSE(Pelto().respondsToExtendedAttributes());

    // Once the volume is going, no value is decoded any more.
    pelto->willUnmount();
    // The slot still holds the EIO of the refused open. The request passed here is not
    // interrupted, so the EINTR comes from the unmount alone.
    error.reset();
    EXPECT_FALSE(pelto->valueOfExtendedAttribute("com.apple.quarantine", "/file", 0, going, error));
    EXPECT_EQ(error, NSError::posixError(EINTR));
}

// --- per-open reads of small entries --------------------------------------------------

std::string noise(size_t size, unsigned seed) {
    // The same seed gives the same bytes on every run, so a failure can be repeated. Random bytes
    // hardly compress, so the gzip data stays about as large as the content.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// An open of the delegate, read in pieces as the kernel asks for them.
class Open {
public:
    // The Pelto is held by reference and must outlive every Open on it, because the destructor
    // still calls it.
    Open(Pelto &pelto, std::string path) : pelto_(pelto), path_(std::move(path)) {
        std::optional<NSError> error;
        EXPECT_TRUE(pelto_.openFileAtPath(path_, O_RDONLY, userData_, error)) << path_;
    }
    // Each open is released once; copying is deleted because a copy would release the same user
    // data a second time.
    ~Open() { pelto_.releaseFileAtPath(path_, userData_.get()); }
    Open(const Open &) = delete;
    Open &operator=(const Open &) = delete;

    // The bytes from offset on, up to size; the error's code when the read fails.
    std::string read(size_t size, off_t offset, int *code = nullptr) {
        // The buffer is cut to what was read. A failure and the end of the file both give an empty
        // string, so a caller who must tell them apart passes code, which is 0 unless the read
        // failed with an error.
        std::string bytes(size, '\0');
        std::optional<NSError> error;
        const ssize_t n = pelto_.readFileAtPath(path_, userData_.get(), bytes.data(), size, offset, error);
        if (code)
            *code = n < 0 && error ? error->code : 0;
        bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return bytes;
    }
    // The whole file, in pieces of piece bytes.
    std::string whole(size_t piece = 128 * 1024) {
        // The next offset is the number of bytes got so far, so short reads leave no gap. With 300
        // KiB and the default piece, full reads start at 0, 128 and 256 KiB, the last giving 44
        // KiB, and an empty one at 300 KiB ends the loop. A failed read ends it too, leaving the
        // bytes short.
        std::string all;
        for (std::string got; !(got = read(piece, static_cast<off_t>(all.size()))).empty();)
            all += got;
        return all;
    }

private:
    Pelto &pelto_;
    std::string path_;
    std::shared_ptr<GMUserData> userData_;
};

class PeltoSmallFiles : public ::testing::Test {
protected:
    // Files a, b, c of kSize bytes each, in gzip; "link" is a hard link to a; "broken" fails
    // its checksum.
    static constexpr size_t kSize = 300 * 1024;
    void SetUp() override {
        XarWriter writer;
        std::string toc;
        for (char name : {'a', 'b', 'c'}) {
            // The letter is the seed, so the three files differ and a mix-up between entries shows
            // in the bytes.
            bytes_[name] = noise(kSize, static_cast<unsigned>(name));
            const std::string data = writer.data(bytes_[name], Encoding::Gzip);
            // Only a needs a fixed id, 20, for the link below to name.
            toc += name == 'a' ? "<file id=\"20\"><name>a</name><type link=\"original\">hardlink</type>" + data + "</file>"
                               : fileXml(std::string(1, name), "file", data);
        }
        toc += "<file id=\"21\"><name>link</name><type link=\"20\">hardlink</type></file>";
        toc += fileXml("broken", "file", corruptData(writer, "these bytes do not match"));
        archive_ = dir_.write("small.xar", writer.build(toc));
    }
    TempDir dir_;
    std::string archive_;
    std::map<char, std::string> bytes_;
};

TEST_F(PeltoSmallFiles, OpensOfOneEntryShareOneExtraction) {
    CountingPelto pelto(archive_.c_str());
    ASSERT_TRUE(pelto.valid());
    // Every name of the hard link set, opened many times at once, read in turns, piece by piece.
    std::vector<std::unique_ptr<Open>> opens;
    // Even opens go through the link and odd ones through the file, 25 each.
    for (int i = 0; i < 50; ++i)
        opens.push_back(std::make_unique<Open>(pelto, i % 2 ? "/a" : "/link"));
    std::vector<std::string> got(opens.size());
    // The offset is the outer loop, so all opens advance together: five rounds, from 0 to 256 KiB,
    // the last giving 44 KiB. That makes 250 reads served by one extraction.
    for (size_t at = 0; at < kSize; at += 64 * 1024)
        for (size_t i = 0; i < opens.size(); ++i)
            got[i] += opens[i]->read(64 * 1024, static_cast<off_t>(at));
    for (size_t i = 0; i < opens.size(); ++i)
        EXPECT_TRUE(got[i] == bytes_['a']) << "open " << i;
    EXPECT_EQ(opens[0]->read(10, kSize), "") << "past the end";
    EXPECT_EQ(pelto.extractions, 1);
}

TEST_F(PeltoSmallFiles, EvictedEntriesAreExtractedAgainAndReadTheSame) {
    // Room for one entry and a bit: each turn of another file drops the one before.
    CountingPelto pelto(archive_.c_str(), kSize + kSize / 2);
    Open a(pelto, "/a"), b(pelto, "/b"), c(pelto, "/c");
    // Two files need 600 KiB and there is room for 450, so only one stays. No turn repeats the
    // file before it, so each has to extract again, while all three opens stay open throughout.
    const std::pair<Open *, char> turns[] = {{&a, 'a'}, {&b, 'b'}, {&a, 'a'}, {&c, 'c'}, {&b, 'b'}, {&a, 'a'}};
    for (const auto &[open, name] : turns)
        EXPECT_TRUE(open->whole(100 * 1024) == bytes_[name]) << name;
    EXPECT_EQ(pelto.extractions, 6) << "each whole read one extraction, every other one evicted";
}

TEST_F(PeltoSmallFiles, ACorruptEntryFailsEveryReadOfEveryOpen) {
    CountingPelto pelto(archive_.c_str());
    for (int i = 0; i < 3; ++i) {
        Open broken(pelto, "/broken");
        // Offset 1000 lies past the 24 bytes of the text, where a sound file would read as empty;
        // a corrupt one still answers EIO.
        for (off_t offset : {0, 5, 1000}) {
            int code = 0;
            EXPECT_EQ(broken.read(64, offset, &code), "");
            EXPECT_EQ(code, EIO) << "open " << i << " at " << offset;
        }
    }
    // Nine reads over three opens, each closed before the next, so the kept failure outlives the
    // open that met it. The count is taken before /b is read, which extracts too.
    EXPECT_EQ(pelto.extractions, 1) << "the failure is kept: no extraction per read";
    EXPECT_TRUE(Open(pelto, "/b").whole() == bytes_['b']) << "the rest stays readable";
}

TEST_F(PeltoSmallFiles, ConcurrentFirstReadsGetIdenticalBytesFromOneExtraction) {
    constexpr int kThreads = 16;
    CountingPelto pelto(archive_.c_str());
    // Each thread opens first and then waits here, so the first reads start together. The count
    // must equal the number of threads, or the wait would never end.
    std::latch start(kThreads);
    // Sized before the threads start: each writes only its own element, so the vector needs no
    // lock.
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Open open(pelto, t % 2 ? "/c" : "/link");
            start.arrive_and_wait();
            // Pieces run from 16 KiB for thread 0 to 31 KiB for thread 15, so the readers of one
            // entry ask at different offsets.
            got[t] = open.whole(static_cast<size_t>(16 + t) * 1024);
        });
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(got[t] == bytes_[t % 2 ? 'c' : 'a']) << "thread " << t;
    EXPECT_EQ(pelto.extractions, 2) << "one for each entry";
}

TEST(PeltoInvalid, AnArchiveThatCannotBeOpenedFindsNothing) {
    TempDir dir;
    const std::string notAnArchive = dir.write("junk.xar", "this is not a xar archive");
    // The null pointer stands for a Pelto made without any archive. It needs the cast because all
    // elements of the list must have one type.
    for (const char *path : {notAnArchive.c_str(), "/nonexistent/a.xar", static_cast<const char *>(nullptr)}) {
        // A file that cannot be opened still gives an object, not null; valid() tells the
        // difference, and every path, even the root, is then missing.
        auto pelto = path ? Pelto::fromXARFile(path) : std::make_unique<Pelto>();
        EXPECT_FALSE(pelto->valid());
        std::optional<NSError> error;
        EXPECT_EQ(pelto->contentsOfDirectoryAtPath("/", error), nullptr);
        EXPECT_EQ(error, NSError::posixError(ENOENT));
        // Without this the ENOENT left by the listing would satisfy the next check even if the
        // attributes call set nothing.
        error.reset();
        EXPECT_EQ(pelto->attributesOfItemAtPath("/", error), nullptr);
        EXPECT_EQ(error, NSError::posixError(ENOENT));
        EXPECT_FALSE(pelto->contentsAtPath("/"));
    }
}

}  // namespace
