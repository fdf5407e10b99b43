// Volumes with their payloads as folders (pelto --expand-full): installer payloads packed at
// test time by Debian's cpio, wrapped by gzip or in pbzx, put in archives by bsdtar, mounted
// for real, and compared with what cpio -idm extracts of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PeltoController.h"
#include "support/cpio_writer.h"
#include "support/fixtures.h"
#include "support/payload_fixtures.h"
#include "support/pbzx_writer.h"
#include "support/process.h"
#include "support/volume_watch.h"
#include "support/xar_writer.h"

namespace fs = std::filesystem;
using namespace testing_xar;

namespace {

void writeFile(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string gzipped(const TempDir &dir, const std::string &bytes) {
    const std::string plain = dir.write("plain", bytes);
    return outputOf("gzip -n -c " + shellQuote(plain));
}

// Whether every page of the file is in the kernel's cache, without reading any of it.
bool wholeFileCached(const fs::path &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat st{};
    fstat(fd, &st);
    bool cached = false;
    if (void *mapped = mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0); mapped != MAP_FAILED) {
        const size_t page = sysconf(_SC_PAGESIZE);
        std::vector<unsigned char> resident((st.st_size + page - 1) / page);
        cached = mincore(mapped, st.st_size, resident.data()) == 0 &&
                 std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; });
        munmap(mapped, st.st_size);
    }
    close(fd);
    return cached;
}

// Files of distinct bytes, name to bytes.
std::vector<std::pair<std::string, std::string>> numberedFiles(const char *prefix, int count, size_t size) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < count; ++i) {
        std::string bytes;
        while (bytes.size() < size) bytes += std::string(prefix) + std::to_string(i) + ":" + std::to_string(bytes.size()) + "\n";
        bytes.resize(size);
        char name[32];
        std::snprintf(name, sizeof name, "%s%03d", prefix, i);
        files.emplace_back(name, std::move(bytes));
    }
    return files;
}

// Every entry under tree, as lstat and readlink see it, against the same path under volume;
// the tree's own times too. odc holds a device's number as the writer's dev_t, which the
// reader takes for macOS's (installers come from there), not the Linux one Debian's cpio
// writes: only newc's are compared.
void expectSameEntries(const fs::path &tree, const fs::path &volume, bool sameDevices = true) {
    struct stat root{}, folder{};
    ASSERT_EQ(lstat(tree.c_str(), &root), 0);
    ASSERT_EQ(lstat(volume.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mtime, root.st_mtime);
    EXPECT_EQ(folder.st_mode & 07777, root.st_mode & 07777);
    int entries = 0;
    for (const auto &item : fs::recursive_directory_iterator(tree)) {
        const fs::path relative = item.path().lexically_relative(tree);
        SCOPED_TRACE(relative.string());
        struct stat want{}, got{};
        ASSERT_EQ(lstat(item.path().c_str(), &want), 0);
        ASSERT_EQ(lstat((volume / relative).c_str(), &got), 0) << strerror(errno);
        EXPECT_EQ(got.st_mode & S_IFMT, want.st_mode & S_IFMT);
        EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
        EXPECT_EQ(got.st_mtime, want.st_mtime);
        if (!S_ISDIR(want.st_mode)) {
            EXPECT_EQ(got.st_nlink, want.st_nlink);
        }
        if (S_ISREG(want.st_mode) || S_ISLNK(want.st_mode)) {
            EXPECT_EQ(got.st_size, want.st_size);
        }
        if (sameDevices && (S_ISCHR(want.st_mode) || S_ISBLK(want.st_mode))) {
            EXPECT_EQ(got.st_rdev, want.st_rdev);
        }
        if (S_ISLNK(want.st_mode)) {
            EXPECT_EQ(fs::read_symlink(volume / relative), fs::read_symlink(item.path()));
        }
        ++entries;
    }
    EXPECT_GE(entries, 12);
}

class ExpandedVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        // The payloads' indexes are kept apart from the user's (GLib reads it once).
        static const TempDir cache;
        setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        cacheHome_ = cache.path();
    }
    void TearDown() override {
        for (auto &controller : controllers_) controller->unmount();
    }

    std::string mount(const std::string &archivePath, ArchiveView view = ArchiveView::PayloadsAsFolders) {
        controllers_.push_back(PeltoController::fromXARFile(archivePath, view));
        const int mounted = watch_.mounts;
        EXPECT_TRUE(controllers_.back()->mount()) << controllers_.back()->why();
        EXPECT_TRUE(watch_.waitForMount(20, mounted + 1)) << watch_.error;
        return watch_.mountPath;
    }
    void unmount() {
        controllers_.back()->unmount();
        controllers_.pop_back();
    }

    // The archive bsdtar makes of the files (paths inside it to their bytes).
    std::string archive(const std::string &name, const std::vector<std::pair<std::string, std::string>> &files,
                        const std::string &compression = "none") {
        const fs::path contents = dir_.path() / ("contents-" + name);
        for (const auto &[path, bytes] : files) writeFile(contents / path, bytes);
        const std::string path = (dir_.path() / name).string();
        EXPECT_EQ(run("bsdtar --format=xar --options xar:compression=" + compression + " -cf " + shellQuote(path) +
                      " -C " + shellQuote(contents.string()) + " ."),
                  0);
        return path;
    }

    // The sample tree (files, an empty one, nested directories, a link, a hard-link pair, a
    // fifo, modes and times), what cpio packs of it, and cpio -idm's extraction of that
    // (whose directories and links bear the time of the extraction).
    struct Sample {
        fs::path tree, extracted;
        std::string cpio;
    };
    Sample samplePayload(const std::string &format) {
        Sample sample{dir_.path() / ("tree-" + format), dir_.path() / ("extracted-" + format), {}};
        testing_payload::makeSampleTree(sample.tree);
        // Beside it what only root makes: devices, and a mode with the set-user-ID bit (shown,
        // not honoured: the volume is mounted nodev and nosuid).
        EXPECT_EQ(run("cd " + shellQuote(sample.tree.string()) +
                      " && mknod -m 0620 tty c 4 7 && mknod -m 0660 disk b 7 200 && printf 'run' > tool &&"
                      " chmod 4755 tool && touch -d @1500000000 tty disk tool . "),
                  0);
        sample.cpio = testing_payload::cpioOfTree(sample.tree, format);
        fs::create_directories(sample.extracted);
        const std::string packed = dir_.write("payload-" + format + ".cpio", sample.cpio);
        EXPECT_EQ(run("cd " + shellQuote(sample.extracted.string()) + " && cpio -idm --quiet < " + shellQuote(packed)),
                  0);
        return sample;
    }

    TempDir dir_;
    fs::path cacheHome_;
    VolumeWatch watch_;
    std::vector<std::unique_ptr<PeltoController>> controllers_;
};

struct Shape {
    const char *name;
    const char *format;       // cpio's -H
    const char *wrapping;     // "gzip", "pbzx" or "none"
    const char *entry;        // where the payload lies in the archive
    const char *compression;  // bsdtar's for the archive: "none" stores every entry
};

class ExpandedPayloads : public ExpandedVolumeTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(ExpandedPayloads, ShowTheTreeCpioExtracts) {
    const Shape shape = GetParam();
    const Sample sample = samplePayload(shape.format);
    const std::string wrapping = shape.wrapping;
    const std::string payload = wrapping == "gzip"   ? gzipped(dir_, sample.cpio)
                                : wrapping == "pbzx" ? testing_payload::writePbzx(sample.cpio, 4096)
                                                     : sample.cpio;
    const std::string beside = fs::path(shape.entry).parent_path() / "PackageInfo";
    const std::string path = archive(std::string(shape.name) + ".pkg",
                                     {{shape.entry, payload}, {beside, "<pkg-info/>\n"}}, shape.compression);

    // Twice: a payload this small (under 1 MiB) gets no cache file, and is indexed again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "indexed" : "again");
        const fs::path volume = mount(path);
        EXPECT_TRUE(controllers_.back()->notices().empty()) << controllers_.back()->notices().front();
        const fs::path folder = volume / shape.entry;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
        EXPECT_EQ(differences(sample.extracted.string(), folder.string()), "");
        expectSameEntries(sample.tree, folder, std::string(shape.format) == "newc");
        struct stat one{}, two{};
        ASSERT_EQ(lstat((folder / "hard1").c_str(), &one), 0);
        ASSERT_EQ(lstat((folder / "sub/hard2").c_str(), &two), 0);
        EXPECT_EQ(one.st_ino, two.st_ino) << "the names of one file share its inode";
        EXPECT_EQ(readFile(volume / beside), "<pkg-info/>\n");
        unmount();
        EXPECT_TRUE(fs::is_directory(cacheHome_ / "pelto"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ExpandedPayloads,
    ::testing::Values(Shape{"odc_gzip", "odc", "gzip", "com.example.pkg/Payload", "none"},
                      Shape{"newc_gzip", "newc", "gzip", "com.example.pkg/Payload", "none"},
                      Shape{"odc_bare", "odc", "none", "com.example.pkg/Scripts", "none"},
                      // Encoded by the archive too: found by its name.
                      Shape{"newc_gzip_in_gzip", "newc", "gzip", "com.example.pkg/Payload", "gzip"},
                      // A .xip: its Content a pbzx stream.
                      Shape{"xip", "odc", "pbzx", "Content", "none"}),
    [](const ::testing::TestParamInfo<Shape> &info) { return std::string(info.param.name); });

// Hard-link sets are the volume's: the archive's own, and each payload's, apart.
TEST_F(ExpandedVolumeTest, EachHardLinkedFileHasAnInodeOfItsOwn) {
    const std::string payload = gzipped(dir_, samplePayload("newc").cpio);
    const fs::path contents = dir_.path() / "contents";
    writeFile(contents / "first.pkg/Payload", payload);
    writeFile(contents / "second.pkg/Payload", payload);
    writeFile(contents / "own/original", "the archive's own\n");
    fs::create_hard_link(contents / "own/original", contents / "own/link");
    const std::string path = (dir_.path() / "links.pkg").string();
    ASSERT_EQ(run("bsdtar --format=xar --options xar:compression=none -cf " + shellQuote(path) + " -C " +
                  shellQuote(contents.string()) + " ."),
              0);
    const fs::path volume = mount(path);
    const auto inode = [&](const char *name) {
        struct stat st{};
        EXPECT_EQ(lstat((volume / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_nlink, 2u) << name;
        return st.st_ino;
    };
    const std::vector<std::pair<const char *, const char *>> pairs{{"own/original", "own/link"},
                                                                   {"first.pkg/Payload/hard1", "first.pkg/Payload/sub/hard2"},
                                                                   {"second.pkg/Payload/hard1", "second.pkg/Payload/sub/hard2"}};
    std::set<ino_t> inodes;
    for (const auto &[one, other] : pairs) {
        const ino_t shared = inode(one);
        EXPECT_EQ(inode(other), shared) << one;
        inodes.insert(shared);
    }
    EXPECT_EQ(inodes.size(), pairs.size());
    EXPECT_EQ(readFile(volume / "own/link"), "the archive's own\n");
    EXPECT_EQ(readFile(volume / "second.pkg/Payload/sub/hard2"), readFile(volume / "first.pkg/Payload/hard1"));
}

// The mount tool opens payloads off its main thread: a signal ends it while one is indexed,
// and on a finished one it mounts as without them.
TEST_F(ExpandedVolumeTest, TheMountToolEndsAtASignalWhileAPayloadIsIndexed) {
    const fs::path slow = dir_.path() / "slow.pkg";
    testing_payload::writeSlowPayloadArchive(slow);
    // Taken, so that a mount after a finished index would fail and say so.
    fs::create_directories("/Volumes/pelto_slow.pkg");
    std::ofstream("/Volumes/pelto_slow.pkg/taken");
    Process tool({PELTO_MOUNT_TOOL, "--expand-full", slow.string()}, dir_.path(),
                 {{"XDG_CACHE_HOME", (dir_.path() / "cache").string()}});
    runMainLoopUntil([] { return false; }, 0.3);  // into the payload's pass
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.wait(60), 0) << tool.errors();
    EXPECT_EQ(tool.errors(), "") << "the payload was indexed first";
    EXPECT_EQ(tool.output(), "");

    const std::string payload = gzipped(dir_, samplePayload("odc").cpio);
    const std::string path = archive("quick.pkg", {{"com.example.pkg/Payload", payload}});
    Process quick({PELTO_MOUNT_TOOL, "--expand-full", path}, dir_.path(),
                  {{"XDG_CACHE_HOME", (dir_.path() / "cache").string()}});
    ASSERT_TRUE(runMainLoopUntil([&] { return quick.output().ends_with("\n"); }, 20)) << quick.errors();
    EXPECT_EQ(quick.output(), "mounted /Volumes/pelto_quick.pkg\n");
    EXPECT_TRUE(fs::is_directory("/Volumes/pelto_quick.pkg/com.example.pkg/Payload/sub"));
    quick.signal(SIGTERM);
    EXPECT_EQ(quick.wait(), 0) << quick.errors();
    EXPECT_FALSE(mountAt("/Volumes/pelto_quick.pkg"));
}

// What a payload's folder leaves out is logged once for the volume, a count and the first
// names with why; an index loaded from the cache says the same.
TEST_F(ExpandedVolumeTest, EntriesLeftOutOfAPayloadAreLoggedOnceByCountAndFirstNames) {
    std::vector<testing_payload::CpioEntry> entries{{.name = "./kept", .data = "data"}};
    for (const char *name : {"../x", "/abs", "a/../../b", "./sub/..", "//etc/passwd", "/abs2", "../../y"})
        entries.push_back({.name = name, .data = "bad"});
    const std::string path =
        archive("leftout.pkg", {{"com.example.pkg/Payload", gzipped(dir_, testing_payload::cpioArchive(entries))}});
    const std::string said =
        "leftout.pkg: com.example.pkg/Payload: 7 entries of the payload are left out of its folder: "
        "../x: a name that climbs out with \"..\"; /abs: an absolute name; "
        "a/../../b: a name that climbs out with \"..\"; ./sub/..: a name that climbs out with \"..\"; "
        "//etc/passwd: an absolute name; and 2 more\n";
    for (const char *round : {"indexed", "from the cache"}) {
        SCOPED_TRACE(round);
        Process tool({PELTO_MOUNT_TOOL, "--expand-full", path}, dir_.path(),
                     {{"XDG_CACHE_HOME", (dir_.path() / "cache").string()}});
        ASSERT_TRUE(runMainLoopUntil([&] { return tool.output().ends_with("\n"); }, 20)) << tool.errors();
        const fs::path folder = "/Volumes/pelto_leftout.pkg/com.example.pkg/Payload";
        std::vector<std::string> listed;
        for (const auto &item : fs::directory_iterator(folder)) listed.push_back(item.path().filename());
        EXPECT_EQ(listed, std::vector<std::string>{"kept"});
        tool.signal(SIGTERM);
        EXPECT_EQ(tool.wait(), 0);
        const std::string errors = tool.errors();
        size_t lines = 0;
        for (size_t at = errors.find("left out"); at != std::string::npos; at = errors.find("left out", at + 1)) ++lines;
        EXPECT_EQ(lines, 1u) << errors;
        EXPECT_NE(errors.find(said), std::string::npos) << errors;
    }
}

TEST_F(ExpandedVolumeTest, WithoutTheOptionAPayloadIsTheFileItIs) {
    const std::string payload = gzipped(dir_, samplePayload("odc").cpio);
    const std::string path = archive("plain.pkg", {{"com.example.pkg/Payload", payload}});
    const fs::path volume = mount(path, ArchiveView::PayloadsAsFiles);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(volume / "com.example.pkg/Payload")));
    EXPECT_EQ(readFile(volume / "com.example.pkg/Payload"), payload);
}

// What cannot be read stays the file it is, the user is told why, and the rest still shows.
TEST_F(ExpandedVolumeTest, APayloadThatCannotBeReadStaysAFile) {
    const Sample sample = samplePayload("newc");
    const std::string good = gzipped(dir_, sample.cpio);
    std::string damaged = good;
    for (size_t i = 20; i < damaged.size() - 8; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    const std::string appleArchive = "AA01" + std::string(200, 'x');
    const std::string gzipOfText = gzipped(dir_, std::string(5000, 't'));
    const std::string path = archive("mixed.pkg", {{"apple.pkg/Payload", appleArchive},
                                                   {"damaged.pkg/Payload", damaged},
                                                   {"good.pkg/Payload", good},
                                                   {"resources/notes.txt.gz", gzipOfText}});
    const fs::path volume = mount(path);
    expectSameEntries(sample.tree, volume / "good.pkg/Payload");
    for (const auto &[entry, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"apple.pkg/Payload", appleArchive},
             {"damaged.pkg/Payload", damaged},
             {"resources/notes.txt.gz", gzipOfText}}) {
        SCOPED_TRACE(entry);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(volume / entry)));
        EXPECT_EQ(readFile(volume / entry), bytes);
    }
    // Told of the two payloads by name, each once; the resource that only looked like one
    // is not worth a word.
    std::vector<std::string> notices = controllers_.back()->notices();
    std::sort(notices.begin(), notices.end());
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], "apple.pkg/Payload: it is an Apple Archive, which pelto does not read");
    EXPECT_TRUE(notices[1].starts_with("damaged.pkg/Payload: ")) << notices[1];
}

// A walk (tar, cp -a) goes depth first through the listings in their order, reading each
// file once. Once it has read one, every file it comes to next is in the kernel's cache
// before it reads it, with the payload's bytes: a directory's small files, a large one, a
// subdirectory's files once the walk has listed it, the files after the subdirectory, and
// those of the next directory. Without a walk, a listing stores nothing.
TEST_F(ExpandedVolumeTest, AWalkFindsEveryFileAfterItsFirstInTheKernelsCache) {
    const fs::path tree = dir_.path() / "walk-tree";
    const auto files = numberedFiles("f", 150, 3000);
    const auto large = numberedFiles("large", 1, 3 << 20);
    for (const char *folder : {"walk", "walk/sub", "next"})
        for (const auto &[name, bytes] : files) writeFile(tree / folder / name, bytes);
    writeFile(tree / "walk" / large[0].first, large[0].second);
    const std::string path = archive("walk.pkg", {{"com.example.pkg/Payload",
                                                   gzipped(dir_, testing_payload::cpioOfTree(tree, "odc"))}});
    const fs::path payload = fs::path(mount(path)) / "com.example.pkg/Payload";
    std::map<std::string, std::string> want(files.begin(), files.end());
    want.insert(large.begin(), large.end());

    std::vector<fs::path> inWalk;  // in the payload's order
    for (const auto &entry : fs::directory_iterator(payload / "walk")) inWalk.push_back(entry.path());
    ASSERT_EQ(inWalk.size(), files.size() + 2);
    for (const fs::path &entry : inWalk) {
        if (fs::is_regular_file(fs::symlink_status(entry))) {
            EXPECT_FALSE(wholeFileCached(entry)) << entry;
        }
    }

    size_t read = 0;
    std::function<void(const fs::path &)> walk = [&](const fs::path &folder) {
        std::vector<fs::path> entries;
        for (const auto &entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
        for (const fs::path &entry : entries) {
            if (fs::is_directory(fs::symlink_status(entry))) {
                walk(entry);
                continue;
            }
            if (read++ > 0) {
                EXPECT_TRUE(runMainLoopUntil([&] { return wholeFileCached(entry); }, 20)) << entry;
            }
            EXPECT_EQ(readFile(entry), want.at(entry.filename())) << entry;
        }
    };
    walk(payload);
    EXPECT_EQ(read, 3 * files.size() + 1);
}

// Opens are left to the kernel: many descriptors on many files, more than the volume keeps
// open for them, each read again after its pages were dropped, read the right bytes.
TEST_F(ExpandedVolumeTest, ManyDescriptorsReadTheirFilesWithoutOpensOfTheirOwn) {
    const fs::path tree = dir_.path() / "many-tree";
    const auto files = numberedFiles("m", 100, 20000);
    for (const auto &[name, bytes] : files) writeFile(tree / name, bytes);
    const std::string path = archive("many.xip", {{"Content", testing_payload::writePbzx(
                                                                   testing_payload::cpioOfTree(tree, "newc"), 65536)}});
    const fs::path volume = mount(path);
    EXPECT_EQ(open((volume / "Content" / files[0].first).c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);

    std::vector<int> fds;
    for (const auto &[name, bytes] : files) {
        fds.push_back(open((volume / "Content" / name).c_str(), O_RDONLY));
        ASSERT_GE(fds.back(), 0) << name;
    }
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < fds.size(); ++i) {
            // Dropped, so that every read asks the volume again.
            posix_fadvise(fds[i], 0, 0, POSIX_FADV_DONTNEED);
            const size_t at = (i * 7919 + round * 4099) % 19000;
            char got[1000];
            ASSERT_EQ(pread(fds[i], got, sizeof got, static_cast<off_t>(at)), static_cast<ssize_t>(sizeof got));
            EXPECT_EQ(std::string(got, sizeof got), files[i].second.substr(at, sizeof got)) << files[i].first;
        }
    }
    for (int fd : fds) close(fd);
    EXPECT_EQ(readFile(volume / "Content" / files[42].first), files[42].second);
}

// The archive's file changed while its payload is indexed: the payload stays a file, the
// user is told why, and nothing is cached; opened again, unchanged, it is indexed and cached.
TEST_F(ExpandedVolumeTest, APayloadWhoseArchiveChangedWhileItWasIndexedStaysAFile) {
    // A raw payload of one file of 1 GiB of zeros (a hole in the archive's file), checksum
    // right: its pass takes long enough to be caught in the middle.
    constexpr uint64_t kZeros = 1ull << 30;
    const auto odc = [](const std::string &name, unsigned mode, uint64_t fileSize) {
        char fields[80];
        std::snprintf(fields, sizeof fields, "070707000001000002%06o000000000000000001000000%011o%06o%011llo", mode,
                      1'500'000'000u, static_cast<unsigned>(name.size() + 1),
                      static_cast<unsigned long long>(fileSize));
        return std::string(fields) + name + '\0';
    };
    const std::string header = odc("./big", 0100644, kZeros), trailer = odc("TRAILER!!!", 0, 0);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha1(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_TRUE(sha1 && EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr));
    EVP_DigestUpdate(sha1.get(), header.data(), header.size());
    const std::vector<char> zeros(8 << 20);
    for (uint64_t done = 0; done < kZeros; done += zeros.size()) EVP_DigestUpdate(sha1.get(), zeros.data(), zeros.size());
    EVP_DigestUpdate(sha1.get(), trailer.data(), trailer.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    ASSERT_TRUE(EVP_DigestFinal_ex(sha1.get(), digest, &digestSize));
    std::string hex;
    for (unsigned int i = 0; i < digestSize; ++i) hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
    const uint64_t size = header.size() + kZeros + trailer.size();
    XarWriter writer;
    const uint64_t offset = writer.heapBytes(header);
    const std::string built = writer.build(fileXml(
        "Payload", "file",
        "<data><length>" + std::to_string(size) + "</length><offset>" + std::to_string(offset) + "</offset><size>" +
            std::to_string(size) + "</size><encoding style=\"application/octet-stream\"/><archived-checksum style=\"sha1\">" +
            hex + "</archived-checksum><extracted-checksum style=\"sha1\">" + hex + "</extracted-checksum></data>"));
    const std::string path = (dir_.path() / "changing.pkg").string();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(built.data(), static_cast<std::streamsize>(built.size()));
        out.seekp(static_cast<std::streamoff>(built.size() + kZeros));
        out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
    }
    ageFileTimes(path);  // a touch gives it other times at once
    const auto cached = [&] {
        const fs::path pelto = cacheHome_ / "pelto";
        return fs::exists(pelto) ? std::distance(fs::directory_iterator(pelto), fs::directory_iterator()) : 0;
    };
    const auto before = cached();

    // Touched once the pass has read 64 MiB of it (what this process has read, from /proc).
    const auto bytesRead = [] {
        std::ifstream io("/proc/self/io");
        for (std::string key; io >> key;) {
            uint64_t value = 0;
            io >> value;
            if (key == "rchar:") return value;
        }
        return uint64_t{0};
    };
    std::atomic<bool> stop = false, touched = false;
    std::thread toucher([&] {
        const uint64_t start = bytesRead();
        while (!stop && bytesRead() < start + (64u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!stop) touched = utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0;
    });
    fs::path volume = mount(path);
    stop = true;
    toucher.join();
    ASSERT_TRUE(touched);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(volume / "Payload")));
    const std::vector<std::string> notices = controllers_.back()->notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "Payload: the archive changed while its payload was read");
    unmount();
    EXPECT_EQ(cached(), before);

    volume = mount(path);
    EXPECT_TRUE(controllers_.back()->notices().empty()) << controllers_.back()->notices().front();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(volume / "Payload")));
    struct stat big {};
    ASSERT_EQ(lstat((volume / "Payload/big").c_str(), &big), 0);
    EXPECT_EQ(static_cast<uint64_t>(big.st_size), kZeros);
    unmount();
    EXPECT_EQ(cached(), before + 1);
}

}  // namespace
