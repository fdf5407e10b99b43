// Real volumes: archives mounted through the host in a private mount namespace, read with
// the tools a user would use, and the mount point's life from outside.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <UserFileSystem/GMUserFileSystem.h>

#include "PeltoController.h"
#include "pelto.h"
#include "support/counting_pelto.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/volume_watch.h"
#include "support/xar_writer.h"

namespace fs = std::filesystem;
using namespace testing_xar;

namespace {

// The same size and seed give the same bytes, so a test can compare what it reads with what it
// wrote. Each 4096 bytes hold 2048 of repeating text and then 2048 of random ones, so the result
// compresses, though not to almost nothing. The text has 13 characters, and as 4096 % 13 is 1, it
// starts one character later in the next 4096 bytes.
std::string noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = i % 4096 < 2048 ? "pelto volume\n"[i % 13] : static_cast<char>(random());
    return bytes;
}

// Makes the missing parent directories first and replaces a file already there. The stream is a
// temporary, so the file is flushed and closed when the statement ends and the next command can
// read it.
void writeFile(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// For calls that answer 0 when they succeed. A call that answers a size, such as getxattr, may go
// through it only where an error or a size of 0 is expected, since errno means nothing after a
// positive answer.
int errnoOf(int result) { return result == 0 ? 0 : errno; }

// What a read of the file's start answers: 0, or the error of the open or the read.
int readError(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    char buffer[64];
    // The error is taken before close(), which may set errno itself.
    const int error = read(fd, buffer, sizeof buffer) < 0 ? errno : 0;
    close(fd);
    return error;
}

class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_FUSE(); }

    // Mounts the archive through a controller and waits for the volume.
    std::string mount(const std::string &archivePath) {
        controllers_.push_back(PeltoController::fromXARFile(archivePath));
        // The count is taken before the mount is asked for, so that the wait is for this volume
        // and not for one reported earlier: in a test's second mount the count is already 1 and
        // the wait is for 2. If the wait fails, the test is marked as failed but goes on with the
        // path the watch holds.
        const int mounted = watch_.mounts;
        controllers_.back()->mount();
        EXPECT_TRUE(watch_.waitForMount(20, mounted + 1)) << watch_.error;
        return watch_.mountPath;
    }
    // The controllers stay in the vector, so one that is already unmounted is asked again, by a
    // test that calls this twice and by TearDown. unmount() has to be harmless when repeated.
    void unmountAll() {
        for (auto &controller : controllers_)
            controller->unmount();
    }
    void TearDown() override { unmountAll(); }

    // Members are destroyed in reverse order: the controllers go first, while the watch and the
    // directory with their archives still exist.
    TempDir dir_;
    VolumeWatch watch_;
    std::vector<std::unique_ptr<PeltoController>> controllers_;
};

// --- what a reader of the volume sees -------------------------------------------------

class BsdtarVolume : public VolumeTest, public ::testing::WithParamInterface<const char *> {};

// One tree is packed by bsdtar with the compression under test, then unpacked by bsdtar and
// mounted by the host. The unpacked copy, not the original tree, is what the volume is compared
// with, so what the format itself loses does not count against the volume.
TEST_P(BsdtarVolume, MatchesWhatBsdtarExtracts) {
    const fs::path tree = dir_.path() / "tree";
    writeFile(tree / "readme.txt", "read me\n");
    writeFile(tree / "empty", "");
    // 1,572,871 bytes: more than a MiB, and 7 bytes past a multiple of 4096, so the last page of
    // the file is a partial one.
    writeFile(tree / "big.bin", noise(1536 * 1024 + 7, 1));
    writeFile(tree / "docs/api/deep/deeper/leaf", "leaf\n");
    writeFile(tree / "docs/with blanks and, commas.txt", "blanks\n");
    writeFile(tree / "docs/ünïcödé ñame — 名前.txt", "names\n");
    fs::create_directories(tree / "empty dir");
    // Made before the modes are set. Both names share one inode, so the 0640 given to readme.txt
    // below holds for the link in docs too.
    fs::create_hard_link(tree / "readme.txt", tree / "docs/readme link");
    fs::permissions(tree / "readme.txt", fs::perms(0640));
    fs::permissions(tree / "docs/api", fs::perms(0700));
    // A date long past makes the comparison of st_mtime below tell: a volume that answered the
    // time of the mount would differ from the extracted file.
    ASSERT_EQ(run("touch -d '2001-02-03 04:05:06 UTC' " + shellQuote((tree / "docs/api/deep/deeper/leaf").string())), 0);

    const std::string archive = (dir_.path() / (std::string("tree ") + GetParam() + ".xar")).string();
    // Packed from inside the tree as ".", so that the entries' names are relative to it. The
    // archive lies beside the tree, not in it, or it would be packed into itself. The blank in its
    // name ends up in the mount point's name as well.
    ASSERT_EQ(run("cd " + shellQuote(tree.string()) + " && bsdtar --format=xar --options xar:compression=" +
                  GetParam() + " -cf " + shellQuote(archive) + " ."),
              0);
    const fs::path out = dir_.path() / "out";
    fs::create_directories(out);
    // With -p the recorded modes are restored whatever the umask, which the comparison of st_mode
    // below relies on.
    ASSERT_EQ(run("bsdtar -xpf " + shellQuote(archive) + " -C " + shellQuote(out.string())), 0);

    const std::string volume = mount(archive);
    ASSERT_EQ(volume, "/Volumes/pelto_" + fs::path(archive).filename().string());
    EXPECT_EQ(run("diff -r " + shellQuote(out.string()) + " " + shellQuote(volume)), 0);

    int entries = 0;
    for (const auto &item : fs::recursive_directory_iterator(out)) {
        const std::string relative = item.path().lexically_relative(out).string();
        SCOPED_TRACE(relative);
        struct stat theirs{}, ours{};
        ASSERT_EQ(lstat(item.path().c_str(), &theirs), 0);
        ASSERT_EQ(lstat((volume + "/" + relative).c_str(), &ours), 0);
        EXPECT_EQ(ours.st_mode, theirs.st_mode);
        EXPECT_EQ(ours.st_mtime, theirs.st_mtime);
        // Sizes are compared for regular files alone: what a directory's st_size says is up to
        // each file system.
        if (S_ISREG(theirs.st_mode)) {
            EXPECT_EQ(ours.st_size, theirs.st_size);
        }
        ++entries;
    }
    // Seven files, counting the hard link's second name, and five directories: docs, api, deep,
    // deeper and "empty dir". Without the count, a loop over an empty extraction would pass.
    EXPECT_EQ(entries, 12);
}

INSTANTIATE_TEST_SUITE_P(EveryCompression, BsdtarVolume, ::testing::Values("none", "gzip", "bzip2", "lzma", "xz"));

// stat -c FORMAT for each path under root, one line each.
std::string statOf(const std::string &root, const std::vector<std::string> &paths, const std::string &format) {
    // Run from root, so that %n prints the paths as they were given. Without -L, stat describes a
    // symbolic link itself and not its target.
    std::string command = "cd " + shellQuote(root) + " && stat -c " + shellQuote(format);
    for (const std::string &path : paths)
        command += " " + shellQuote(path);
    return outputOf(command);
}

// Every kind of entry a real tree holds, written by bsdtar, against bsdtar's own extraction.
TEST_F(VolumeTest, EveryKindOfEntryAsBsdtarWroteIt) {
    const fs::path tree = dir_.path() / "tree";
    writeFile(tree / "hello", "hello\n");
    writeFile(tree / "sub/inner", "inner\n");
    fs::permissions(tree / "hello", fs::perms(0640));
    // Gives hello and "sub/hello link" one inode with two links, which the table of stat lines and
    // the comparison of inode numbers below expect.
    fs::create_hard_link(tree / "hello", tree / "sub/hello link");
    fs::create_symlink("hello", tree / "relative");
    fs::create_symlink("../hello", tree / "sub/up");
    fs::create_symlink("/etc/passwd", tree / "absolute");
    const std::string at = "cd " + shellQuote(tree.string()) + " && ";
    // Making device nodes takes privileges, so this test has to run as root or with the same
    // rights. The -m options set the modes whatever the umask.
    ASSERT_EQ(run(at + "mkfifo -m 0640 fifo && mknod -m 0600 null c 1 3 && mknod -m 0660 loop b 7 0"), 0);
    writeFile(tree / "attributed", "with attributes\n");
    // The second value starts with a zero byte and ends with 0xff, so a volume that treated values
    // as text would cut it short or change it.
    ASSERT_EQ(run(at + "setfattr -n user.comment -v 'a comment' attributed && "
                       "setfattr -n user.binary -v 0x000102ff attributed"), 0);

    const std::string archive = (dir_.path() / "kinds.xar").string();
    ASSERT_EQ(run(at + "bsdtar --format=xar -cf " + shellQuote(archive) + " ."), 0);
    const fs::path out = dir_.path() / "out";
    fs::create_directories(out);
    ASSERT_EQ(run("bsdtar -xpf " + shellQuote(archive) + " -C " + shellQuote(out.string())), 0);
    const std::string volume = mount(archive);

    EXPECT_EQ(differences(out.string(), volume), "");
    // The first comparison follows symbolic links and compares what they lead to; this one
    // compares the links' own texts.
    EXPECT_EQ(differences(out.string(), volume, "--no-dereference"), "");
    // -mindepth 1 leaves out the two roots, and the sort removes the order in which each file
    // system hands out its entries. %T@ prints the date with its fraction of a second.
    const std::string listing = "find . -mindepth 1 -printf '%p %y %m %T@\\n' | sort";
    EXPECT_EQ(outputOf("cd " + shellQuote(volume) + " && " + listing),
              outputOf("cd " + shellQuote(out.string()) + " && " + listing));
    for (const char *link : {"relative", "sub/up", "absolute"})
        EXPECT_EQ(fs::read_symlink(volume + "/" + link), fs::read_symlink(out / link)) << link;
    EXPECT_EQ(readFile(volume + "/sub/up"), "hello\n") << "resolved by the kernel, inside the volume";

    // Device numbers as the archive records them (bsdtar's own extraction makes them 0:0).
    const std::vector<std::string> paths = {"hello", "sub/hello link", "relative", "fifo", "null", "loop",
                                            "attributed", "sub"};
    EXPECT_EQ(statOf(volume, paths, "%n: %F %t %T %h"),
              "hello: regular file 0 0 2\n"
              "sub/hello link: regular file 0 0 2\n"
              "relative: symbolic link 0 0 1\n"
              "fifo: fifo 0 0 1\n"
              "null: character special file 1 3 1\n"
              "loop: block special file 7 0 1\n"
              "attributed: regular file 0 0 1\n"
              "sub: directory 0 0 1\n");
    // The numbers themselves are the volume's own choice, so they are compared with one another
    // and not with those of the extraction.
    const std::string inodes = statOf(volume, {"hello", "sub/hello link", "attributed"}, "%i");
    std::istringstream numbers(inodes);
    std::string hello, link, attributed;
    numbers >> hello >> link >> attributed;
    EXPECT_EQ(hello, link) << inodes;
    EXPECT_NE(hello, attributed) << inodes;
    EXPECT_EQ(open((volume + "/null").c_str(), O_RDONLY), -1) << "a device node of the archive opens nothing";
    // EACCES is what the kernel answers for a device node on a volume mounted nodev, whatever the
    // node's mode and whoever asks.
    EXPECT_EQ(errno, EACCES);

    EXPECT_EQ(outputOf("cd " + shellQuote(volume) + " && ls -a sub"), ".\n..\nhello link\ninner\nup\n");

    // Extended attributes as bsdtar restores them, seen by the tools that copy them.
    const std::string dump = "getfattr -d attributed";
    const std::string theirs = outputOf("cd " + shellQuote(out.string()) + " && " + dump);
    EXPECT_NE(theirs.find("user.comment=\"a comment\""), std::string::npos) << theirs;
    EXPECT_EQ(outputOf("cd " + shellQuote(volume) + " && " + dump), theirs);
    const fs::path copies = dir_.path() / "copies";
    fs::create_directories(copies);
    ASSERT_EQ(run("cp --preserve=xattr " + shellQuote(volume + "/attributed") + " " + shellQuote((copies / "cp").string())), 0);
    ASSERT_EQ(run("rsync -X " + shellQuote(volume + "/attributed") + " " + shellQuote((copies / "rsync").string())), 0);
    // getfattr heads its output with the file's name, so "attributed" in the expected text is
    // replaced by the name of the copy. Neither the attributes' names nor their values contain
    // that word.
    for (const char *copy : {"cp", "rsync"})
        EXPECT_EQ(outputOf("cd " + shellQuote(copies.string()) + " && getfattr -d " + copy),
                  std::regex_replace(theirs, std::regex("attributed"), copy)) << copy;
    // Without -m, getfattr shows the user namespace alone; "-m -" asks for every name, so the
    // empty answer covers the other namespaces too.
    EXPECT_EQ(outputOf("cd " + shellQuote(volume) + " && getfattr -d -m - hello sub"), "");
    EXPECT_EQ(errnoOf(setxattr((volume + "/attributed").c_str(), "user.new", "x", 1, 0)), EROFS);
    EXPECT_EQ(errnoOf(removexattr((volume + "/attributed").c_str(), "user.comment")), EROFS);
}

// A file capability as setcap writes it (revision 2, effective): cap_net_bind_service.
const std::string kNetBindService("\x01\0\0\x02\0\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);

// <ea> elements as libxar writes them: macOS names, gzip data, a bad checksum, duplicates,
// and names in the namespaces no volume of an archive serves.
TEST_F(VolumeTest, ExtendedAttributesAsTheArchiveHoldsThem) {
    XarWriter writer;
    // Turns a <data> element into an <ea>: the 6 characters of "<data>" give way to the opening
    // tag with the name, the 7 of "</data>" to "</ea>". The name argument starts inside the <name>
    // tag, so that a caller can add XML attributes to it: ">user.bad" becomes
    // "<name>user.bad</name>", and " enctype=..." goes in before the ">".
    auto ea = [&](const std::string &name, const std::string &data) {
        std::string element = data;  // shaped like <data>, with a name
        element.replace(0, 6, "<ea id=\"0\"><name" + name + "</name>");
        element.replace(element.size() - 7, 7, "</ea>");
        return element;
    };
    const std::string attributes =
        ea(">com.apple.quarantine", writer.data("0081;5f3b;Safari;", Encoding::Gzip)) +
        ea(" enctype=\"base64\">dXNlci7lkI3liY0=", writer.data("named in base64")) +
        ea(">user.bad", corruptData(writer, "a checksum that does not match")) +
        ea(">user.twice", writer.data("first")) + ea(">user.twice", writer.data("second")) +
        ea(">security.selinux", writer.data("system_u:object_r:etc_t:s0")) +
        ea(">security.capability", writer.data(kNetBindService)) + ea(">trusted.overlay.opaque", writer.data("y")) +
        ea(">system.posix_acl_access", writer.data(std::string("\x02\0\0\0", 4)));
    // The attributes belong to the original alone. The member has nothing but its link to id 70,
    // so whatever it shows was found through that link.
    const std::string toc =
        fileXml("plain", "file", writer.data("no attributes")) +
        "<file id=\"70\"><name>original</name><type link=\"original\">hardlink</type>" + writer.data("linked") +
        attributes + "</file><file id=\"71\"><name>member</name><type link=\"70\">hardlink</type></file>" +
        fileXml("dir", "directory", ea(">com.apple.FinderInfo", writer.data(std::string(32, '\0'))));
    const std::string volume = mount(dir_.write("attributes.xar", writer.build(toc)));

    // listxattr answers the names end to end, each closed by a zero byte: after "user.bad" at 0
    // the next one starts at 9. A failed call gives n = -1 and so an empty set. Being a set, it
    // hides order and repeats, which a later test checks.
    auto names = [&](const std::string &path) {
        std::vector<char> list(4096);
        const ssize_t n = listxattr((volume + "/" + path).c_str(), list.data(), list.size());
        std::set<std::string> out;
        for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(std::strlen(list.data() + at)) + 1)
            out.insert(list.data() + at);
        return out;
    };
    // Answers the bytes and 0, or an empty string and the errno. The string is built with its
    // length, because a value may hold zero bytes, as the 32 of FinderInfo do.
    auto value = [&](const std::string &path, const char *name) -> std::pair<std::string, int> {
        char bytes[256];
        const ssize_t n = getxattr((volume + "/" + path).c_str(), name, bytes, sizeof bytes);
        return n < 0 ? std::pair<std::string, int>{"", errno} : std::pair<std::string, int>{std::string(bytes, n), 0};
    };
    // Nine <ea> elements leave four names: the two called user.twice count once, and the four in
    // the security, trusted and system namespaces are left out. user.bad is listed although
    // reading it fails, as its checksum is not looked at until the value is wanted.
    const std::set<std::string> expected = {"user.com.apple.quarantine", "user.名前", "user.bad", "user.twice"};
    EXPECT_EQ(names("original"), expected);
    EXPECT_EQ(names("member"), expected) << "a hard link's are its original's";
    EXPECT_EQ(names("dir"), std::set<std::string>{"user.com.apple.FinderInfo"});
    EXPECT_EQ(names("plain"), std::set<std::string>{});
    const struct {
        const char *path;
        const char *name;
        std::string bytes;
        int error;
    } cases[] = {
        {"original", "user.com.apple.quarantine", "0081;5f3b;Safari;", 0},
        {"member", "user.com.apple.quarantine", "0081;5f3b;Safari;", 0},
        {"original", "user.名前", "named in base64", 0},
        {"original", "user.twice", "second", 0},  // the last of the same name
        {"original", "security.selinux", "", ENODATA},  // an archive's are never served
        {"member", "security.capability", "", ENODATA},
        {"original", "trusted.overlay.opaque", "", ENODATA},
        {"original", "system.posix_acl_access", "", ENODATA},
        {"dir", "user.com.apple.FinderInfo", std::string(32, '\0'), 0},
        {"original", "user.bad", "", EIO},
        {"original", "com.apple.quarantine", "", ENOTSUP},  // Linux shows no name outside a namespace
        {"original", "user.user.com.apple.quarantine", "", ENODATA},
        {"original", "user.missing", "", ENODATA},
        {"plain", "user.com.apple.quarantine", "", ENODATA},
        {"plain", "security.capability", "", ENODATA},
        {"", "system.posix_acl_access", "", ENODATA},
    };
    for (const auto &c : cases)
        EXPECT_EQ(value(c.path, c.name), std::make_pair(c.bytes, c.error)) << c.path << " " << c.name;
    // Four bytes are too few for the 6 of "second", so the call must fail with ERANGE and not hand
    // out a part. A size of 0 asks for the length, as callers do before they allocate.
    char small[4];
    EXPECT_EQ(getxattr((volume + "/original").c_str(), "user.twice", small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(getxattr((volume + "/original").c_str(), "user.twice", nullptr, 0), 6) << "the size, when asked";
    EXPECT_EQ(readFile(volume + "/member"), "linked");
    // Copied by root, who could set it, the file carries no capability off the volume.
    const std::string copy = (dir_.path() / "copy").string();
    // -a copies what attributes it can and does not fail over the others, so cp exits with 0
    // although user.bad answers EIO. That one is therefore missing from the three names expected
    // of the copy.
    ASSERT_EQ(run("cp -a " + shellQuote(volume + "/original") + " " + shellQuote(copy)), 0);
    EXPECT_EQ(outputOf("cd " + shellQuote(dir_.path().string()) + " && getfattr -d -m - copy"),
              "# file: copy\nuser.com.apple.quarantine=\"0081;5f3b;Safari;\"\nuser.twice=\"second\"\n"
              "user.名前=\"named in base64\"\n\n");
    EXPECT_EQ(errnoOf(static_cast<int>(getxattr(copy.c_str(), "security.capability", nullptr, 0))), ENODATA);

    // The files' data as bsdtar -x gives it (bsdtar restores no name outside a namespace and
    // checks no attribute's checksum, so only the data is compared).
    const std::string out = (dir_.path() / "out").string();
    fs::create_directories(out);
    // The exit status is not checked, since bsdtar cannot restore everything in this archive; what
    // it did write is compared below.
    run("bsdtar -xpf " + shellQuote((dir_.path() / "attributes.xar").string()) + " -C " + shellQuote(out) +
        " 2>/dev/null");
    EXPECT_EQ(differences(out, volume), "");
}

// Linux hands out no value and no list of names over 64 KiB: such a value is refused from
// its recorded size (a lying one too, which would fail if decoded), and such a list as a
// whole, whatever the buffer; 64 KiB exactly still reads.
TEST_F(VolumeTest, ExtendedAttributesNoLargerThanLinuxTakes) {
    XarWriter writer;
    // 65,536 bytes, the most Linux hands out as one value, and 65,537, the first size it refuses.
    const std::string exact = noise(64 * 1024, 3), over = noise(64 * 1024 + 1, 4);
    const std::string zlib = compressZlib("a little");
    // The stream holds the 8 bytes of "a little" while <size> claims 1 GiB. E2BIG for this value
    // shows that it was refused from the claim; a decode would have found the data too short and
    // failed differently.
    const std::string claimed = "<data><offset>" + std::to_string(writer.heapBytes(zlib)) + "</offset><length>" +
                                std::to_string(zlib.size()) + "</length><size>" + std::to_string(1ull << 30) +
                                "</size><encoding style=\"application/x-gzip\"/></data>";
    std::string crowded;  // some 30,000 names, more than 64 KiB of them
    // Adding 100000 makes the names equally long: "user.n100000" is 12 bytes and a zero, so the
    // list takes 30,000 times 13, or 390,000 bytes, about six times the limit. The elements have
    // no data, and their values read as empty.
    for (int i = 0; i < 30000; ++i) crowded += "<ea><name>user.n" + std::to_string(100000 + i) + "</name></ea>";
    const std::string volume = mount(dir_.write(
        "limits.xar",
        writer.build(fileXml("values", "file",
                             eaXml("user.exact", writer.data(exact, Encoding::Gzip)) +
                                 eaXml("user.over", writer.data(over)) + eaXml("user.claimed", claimed)) +
                     fileXml("crowded", "file", crowded))));
    // One byte more than the limit, so that a call can offer more room than Linux ever fills and
    // must still be refused.
    std::vector<char> buffer(64 * 1024 + 1);
    const struct {
        const char *path;
        const char *name;
        size_t size;  // 0 asks for the size
        ssize_t answer;
        int error;
    } cases[] = {
        {"values", "user.exact", 0, 64 * 1024, 0},
        {"values", "user.exact", 64 * 1024, 64 * 1024, 0},
        {"values", "user.exact", 64 * 1024 - 1, -1, ERANGE},
        {"values", "user.over", 0, -1, E2BIG},
        {"values", "user.over", buffer.size(), -1, E2BIG},
        {"values", "user.claimed", 0, -1, E2BIG},  // never decoded, or it would fail (EIO)
        {"values", "user.claimed", buffer.size(), -1, E2BIG},
        {"crowded", "user.n100000", 0, 0, 0},
        {"crowded", "user.n129999", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.name + " " + std::to_string(c.size));
        errno = 0;
        const ssize_t n = getxattr((volume + "/" + c.path).c_str(), c.name, c.size ? buffer.data() : nullptr, c.size);
        EXPECT_EQ(n, c.answer);
        EXPECT_EQ(n < 0 ? errno : 0, c.error);
        // Bytes are compared only where a value was copied out. With a size of 0 the answer is a
        // length, and the buffer holds nothing of this call.
        if (n > 0 && c.size) {
            EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)), exact);
        }
    }
    // A request for the size, a buffer at the limit and one above it. E2BIG in each case tells the
    // caller that no buffer will do, where ERANGE would invite it to try a larger one.
    for (const size_t size : {size_t{0}, size_t{64 * 1024}, buffer.size()}) {
        errno = 0;
        EXPECT_EQ(listxattr((volume + "/crowded").c_str(), size ? buffer.data() : nullptr, size), -1) << size;
        EXPECT_EQ(errno, E2BIG) << size;
    }
    // The values too large to be read are listed all the same, in the archive's order. A failed
    // call counts as length 0 below, so it shows as a mismatch and not as a huge size.
    const ssize_t listed = listxattr((volume + "/values").c_str(), buffer.data(), buffer.size());
    using namespace std::string_literals;
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(std::max<ssize_t>(listed, 0))),
              "user.exact\0user.over\0user.claimed\0"s);
}

// Thousands of attributes on one entry: each listed once, in the archive's order, and each
// found by name; of several with one name the last counts, and a macOS name and its user.
// spelling show as one.
TEST_F(VolumeTest, ManyExtendedAttributesAreListedAndFoundByName) {
    XarWriter writer;
    std::string eas = eaXml("user.dup", writer.data("first")) + eaXml("com.apple.FinderInfo", writer.data("bare"));
    // A repeated name keeps the place of its first element and takes the value of its last.
    // user.dup is listed first though its value "last" is written at the very end, and
    // com.apple.FinderInfo is listed under its user. spelling, where the bare name stood.
    std::string expected = std::string("user.dup") + '\0' + "user.com.apple.FinderInfo" + '\0';
    for (int i = 0; i < 4000; ++i) {
        const std::string name = "user.n" + std::to_string(i);
        // No data at all: the value is empty, and getxattr below answers 0, which is success and
        // not a missing name.
        eas += "<ea><name>" + name + "</name></ea>";
        expected += name + '\0';
    }
    eas += eaXml("user.com.apple.FinderInfo", writer.data("prefixed")) + eaXml("user.dup", writer.data("last"));
    const std::string volume = mount(dir_.write("many.xar", writer.build(fileXml("f", "file", eas))));
    const std::string path = volume + "/f";
    // Large enough: the 4000 numbered names take 42,890 bytes with their zeros and the other two
    // 35, in all 42,925, which is below the 65,536 Linux allows for a list.
    std::vector<char> list(64 * 1024);
    const ssize_t n = listxattr(path.c_str(), list.data(), list.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(list.data(), static_cast<size_t>(n)), expected);
    char value[16];
    for (int i = 0; i < 4000; ++i) {
        const std::string name = "user.n" + std::to_string(i);
        ASSERT_EQ(getxattr(path.c_str(), name.c_str(), value, sizeof value), 0) << name;
    }
    const std::pair<const char *, std::string> named[] = {{"user.dup", "last"}, {"user.com.apple.FinderInfo", "prefixed"}};
    for (const auto &[name, bytes] : named) {
        const ssize_t got = getxattr(path.c_str(), name, value, sizeof value);
        EXPECT_EQ(got < 0 ? "" : std::string(value, static_cast<size_t>(got)), bytes) << name;
    }
    // The first number not written. A lookup that settled for the nearest name would find
    // user.n400 or user.n3999 here.
    EXPECT_EQ(errnoOf(static_cast<int>(getxattr(path.c_str(), "user.n4000", value, sizeof value))), ENODATA);
}

// Where a thread is: the number of the system call it waits in, -1 when it runs.
long systemCallOf(const std::string &task) {
    // The task is a process number or a path such as "self/task/123". The file starts with a
    // number while the task is blocked, and with the word "running" otherwise, which does not
    // parse. A failed read stores 0 in number, and 0 can be a system call's number too, hence the
    // explicit -1. A task that has ended answers -1 as well.
    std::ifstream in("/proc/" + task + "/syscall");
    long number = -1;
    return in >> number ? number : -1;
}

// A value whose heap input is terabytes of xz stream padding (a sparse archive) decodes for
// far longer than any test runs: a signal to its caller ends it (the kernel interrupts the
// request), and so does the unmount, while a small file of the same volume reads meanwhile.
// A hang here fails the test by its time limit.
TEST_F(VolumeTest, AnInterruptOrTheUnmountEndsAnAttributesDecoding) {
    XarWriter writer("none");  // a checksum of the stream alone would not match its padding
    const uint64_t padding = uint64_t{8} << 40;
    // data() appends to the heap as it is called, so the small file must be written before the
    // slow value, which has to stay last.
    const std::string small = writer.data("small");
    // Last in the heap, so that the padding added to the file follows it.
    const std::string slow = eaXml("user.slow", lengthened(writer.data("decoded at last", Encoding::Xz), padding));
    const std::string archive =
        dir_.write("slow.xar", writer.build(fileXml("small", "file", small) + fileXml("f", "file", slow)));
    // The file grows by 8 TiB without a block being written. The hole reads as zeros, which xz
    // accepts as padding after a stream, and the <length> grown by the same amount makes all of it
    // part of the value's input.
    ASSERT_EQ(truncate(archive.c_str(), static_cast<off_t>(fs::file_size(archive) + padding)), 0);
    const std::string volume = mount(archive);
    const std::string path = volume + "/f";

    // A process of its own, which holds none of this one's descriptors (the FUSE device
    // among them): Ctrl-C in the middle of getfattr.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execlp("getfattr", "getfattr", "-n", "user.slow", path.c_str(), static_cast<char *>(nullptr));
        // Reached only if getfattr could not be started. _exit leaves out the exit handlers and
        // buffered output that the child inherited from the test program; the parent sees the
        // early end in its loop below.
        _exit(127);
    }
    // Tools differ in which of the two calls they use, depending on whether they follow links, so
    // either one counts.
    auto asking = [](const std::string &task) {
        const long call = systemCallOf(task);
        return call == SYS_getxattr || call == SYS_lgetxattr;
    };
    int status = 0;
    // A signal sent too early would end getfattr before its request reached the volume and prove
    // nothing. waitpid with WNOHANG answers 0 while the child lives, so a child that ended by
    // itself fails the test and does not leave the loop running for good.
    while (!asking(std::to_string(child))) {
        ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "ended before any signal: " << status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(readFile(volume + "/small"), "small");
    ASSERT_EQ(kill(child, SIGINT), 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;

    // Four threads waiting on it, then the volume's end: the unmount, and on a second mount
    // an unmount forced from outside (the kernel ends the session, the host must notice).
    auto endUnderAskers = [&](const std::function<void()> &end) {
        // Starts four threads that ask for the slow value, waits until each is inside its call,
        // runs end and then joins them. The joins return only once the volume has given up all
        // four requests, so they are the real check of end.
        std::atomic<int> waiting = 0;
        std::vector<std::thread> askers;
        // Sized before the threads start: atomics cannot be moved, and a thread writes to its own
        // slot of each vector, so neither may grow later.
        std::vector<std::atomic<pid_t>> tasks(4);
        std::vector<int> errors(tasks.size());
        for (size_t i = 0; i < tasks.size(); ++i) {
            askers.emplace_back([&, i] {
                tasks[i] = gettid();
                ++waiting;
                char byte;
                errors[i] = getxattr(path.c_str(), "user.slow", &byte, 1) < 0 ? errno : 0;
            });
        }
        // A thread stores its number before it counts itself, so once the count is 4 all the
        // numbers can be used. That the threads wait in getxattr is a second step, looked up in
        // /proc for each of them.
        while (waiting < static_cast<int>(tasks.size()))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (const std::atomic<pid_t> &task : tasks)
            while (!asking("self/task/" + std::to_string(task.load())))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(readFile(volume + "/small"), "small") << "no lock the decodes hold";
        end();
        for (std::thread &asker : askers)
            asker.join();
        for (const int error : errors) EXPECT_NE(error, 0) << "none of them decoded it all";
    };
    endUnderAskers([&] {
        controllers_.back()->unmount();
        EXPECT_TRUE(watch_.waitForUnmount());
    });
    EXPECT_FALSE(mountAt(volume));
    // The second mount must land on the same path, because the askers use the path built from the
    // first one.
    ASSERT_EQ(mount(archive), volume);
    endUnderAskers([&] {
        umount2(volume.c_str(), MNT_FORCE);  // busy with the askers, but their connection is cut
        // Two, as the unmount through the controller above was the first.
        EXPECT_TRUE(runMainLoopUntil([&] { return watch_.unmounts == 2; }, 20)) << "the host saw its volume end";
    });
}

// Entries as libxar writes them and as no tool does: odd link texts, links without text,
// devices with and without numbers, a set-uid file, entries without a date.
TEST_F(VolumeTest, EveryKindOfEntryAsTheArchiveSaysIt) {
    XarWriter writer;
    // Blanks at both ends, a "..", an ampersand and letters beyond ASCII: the text must come
    // through byte by byte, neither trimmed nor normalized. Its length is 21 bytes, as the two
    // Japanese letters take three each, and that is the size stat must show for the link.
    const std::string odd = "  lead/../a&b/名前 ";
    const std::string toc =
        fileXml("odd", "symlink", "<link type=\"broken\">  lead/../a&amp;b/名前 </link><mtime>2001-02-03T04:05:06Z</mtime>") +
        fileXml("dangling", "symlink", "<link>no/such/file</link>") +
        fileXml("textless", "symlink") + fileXml("empty text", "symlink", "<link></link>") +
        fileXml("pipe", "fifo", "<mode>0600</mode>") +
        fileXml("tty", "character special", "<mode>0620</mode><device><major>4</major><minor>64</minor></device>") +
        fileXml("disk", "block special", "<device><major>8</major><minor>1</minor></device>") +
        fileXml("unnumbered", "block special") + fileXml("socket", "socket", "<mode>0755</mode>") +
        fileXml("past linux", "character special", "<mode>0660</mode><device><major>4097</major><minor>1</minor></device>") +
        fileXml("setuid", "file", "<mode>04755</mode><mtime>2001-02-03T04:05:06Z</mtime>" + writer.data("#!/bin/sh\n")) +
        fileXml("dir", "directory", fileXml("undated", "file", writer.data("no date\n")));
    const std::string archive = dir_.write("kinds.xar", writer.build(toc));
    // Gives the archive file a known date after it is written and before it is mounted; entries
    // without an <mtime> are expected to show it. The two stamps are the access and the
    // modification time.
    const timespec archiveDate[2] = {{1117000000, 0}, {1117000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, archive.c_str(), archiveDate, 0), 0);
    const std::string volume = mount(archive);

    // What bsdtar -x makes of it: the same, but for what it cannot make (a socket), the device
    // numbers it does not restore, and links without a text, which it makes empty files.
    const std::string out = (dir_.path() / "out").string();
    fs::create_directories(out);
    // The status is ignored, because bsdtar cannot make every entry of this archive; the
    // comparison below leaves those out by name.
    run("bsdtar -xpf " + shellQuote(archive) + " -C " + shellQuote(out) + " 2>/dev/null");
    EXPECT_EQ(differences(out, volume, "--no-dereference -x socket -x textless -x 'empty text' -x 'past linux'"), "");

    // Read again, after diff: from the kernel's cache this time, which keeps links' texts.
    EXPECT_EQ(fs::read_symlink(volume + "/odd").string(), odd);
    EXPECT_EQ(fs::read_symlink(volume + "/dangling").string(), "no/such/file");
    struct stat st{};
    EXPECT_EQ(errnoOf(stat((volume + "/dangling").c_str(), &st)), ENOENT);
    char text[64];
    // Links without a text are still listed, with size 0; it is reading them that fails. An empty
    // <link> counts the same as a missing one.
    for (const char *textless : {"textless", "empty text"}) {
        EXPECT_EQ(readlink((volume + "/" + textless).c_str(), text, sizeof text), -1) << textless;
        EXPECT_EQ(errno, EIO) << textless;
    }
    EXPECT_EQ(readlink((volume + "/pipe").c_str(), text, sizeof text), -1);
    EXPECT_EQ(errno, EINVAL) << "not a link";

    const std::vector<std::string> paths = {"odd",        "textless", "pipe",   "tty",       "disk",
                                            "unnumbered", "socket",   "setuid", "past linux"};
    // %t and %T print in hexadecimal, so the minor number 64 of tty shows as 40. Where no <mode>
    // is recorded the entry shows 444. The major number 4097 does not fit the 12 bits Linux has
    // for it, whose largest value is 4095, so that entry appears as an empty regular file with its
    // mode kept.
    EXPECT_EQ(statOf(volume, paths, "%n: %F %t %T %a %s"),
              "odd: symbolic link 0 0 444 " + std::to_string(odd.size()) + "\n"
              "textless: symbolic link 0 0 444 0\n"
              "pipe: fifo 0 0 600 0\n"
              "tty: character special file 4 40 620 0\n"
              "disk: block special file 8 1 444 0\n"
              "unnumbered: block special file 0 0 444 0\n"
              "socket: socket 0 0 755 0\n"
              "setuid: regular file 0 0 4755 10\n"
              "past linux: regular empty file 0 0 660 0\n");
    EXPECT_EQ(readFile(volume + "/past linux"), "") << "numbers Linux cannot hold make no device";
    struct statvfs flags{};
    ASSERT_EQ(statvfs(volume.c_str(), &flags), 0);
    // The set-uid bit shows in the mode, 4755 above, but this flag keeps the kernel from acting on
    // it; the next one does the same for the device nodes.
    EXPECT_TRUE(flags.f_flag & ST_NOSUID);
    EXPECT_TRUE(flags.f_flag & ST_NODEV);
    EXPECT_TRUE(flags.f_flag & ST_RDONLY);

    // No entry has extended attributes: the volume says it keeps none, once, and every tool
    // that copies them copes.
    char value[8];
    EXPECT_EQ(getxattr((volume + "/setuid").c_str(), "security.selinux", value, sizeof value), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(listxattr((volume + "/setuid").c_str(), value, sizeof value), -1);
    EXPECT_EQ(errno, ENOTSUP);
    const std::string copy = (dir_.path() / "copy").string();
    EXPECT_EQ(run("cp --preserve=xattr " + shellQuote(volume + "/setuid") + " " + shellQuote(copy)), 0);
    EXPECT_EQ(readFile(copy), "#!/bin/sh\n");

    // Dates: as recorded, or the archive file's own where none is.
    EXPECT_EQ(statOf(volume, {"odd", "setuid", "dir/undated", "."}, "%n %Y"),
              "odd 981173106\nsetuid 981173106\ndir/undated 1117000000\n. 1117000000\n");

    // "." and ".." carry their directories' numbers.
    struct stat root{}, dir{};
    ASSERT_EQ(stat(volume.c_str(), &root), 0);
    ASSERT_EQ(stat((volume + "/dir").c_str(), &dir), 0);
    std::map<std::string, ino_t> dots;
    DIR *listing = opendir((volume + "/dir").c_str());
    ASSERT_TRUE(listing);
    while (const dirent *entry = readdir(listing))
        dots[entry->d_name] = entry->d_ino;
    closedir(listing);
    // The number of "undated" is copied from the listing itself, so this compares the set of names
    // and the numbers of the two dots. That the entry has a number other than 0 is checked next.
    EXPECT_EQ(dots, (std::map<std::string, ino_t>{{".", dir.st_ino}, {"..", root.st_ino},
                                                  {"undated", dots.count("undated") ? dots["undated"] : 0}}));
    EXPECT_NE(dots["undated"], 0u);
    EXPECT_EQ(outputOf("ls -a " + shellQuote(volume) + " | head -2"), ".\n..\n");
}

// Hard links in libxar's form: the original first in the document for one set, last for
// another, and a member whose original is missing.
TEST_F(VolumeTest, HardLinksAreOneFileUnderEveryName) {
    XarWriter writer;
    // The link is the word "original" for the entry that holds the data, or the id of that entry
    // for a member. entry(20, "b member", "30") is a hard link to the file with id 30.
    auto entry = [](int id, const std::string &name, const std::string &link, const std::string &extra = "") {
        return "<file id=\"" + std::to_string(id) + "\"><name>" + name + "</name><type link=\"" + link +
               "\">hardlink</type>" + extra + "</file>";
    };
    // Set a is ids 10 and 21, set b is 20, 22 and 30, which gives the link counts 2 and 3 below.
    // Members record neither mode nor data, so theirs must come from the original, which for set b
    // is still to come when its members are read.
    const std::string toc =
        entry(10, "a original", "original", "<mode>0640</mode>" + writer.data("set a\n", Encoding::Gzip)) +
        entry(20, "b member", "30") +
        fileXml("dir", "directory", entry(21, "a member", "10") + entry(22, "b member", "30")) +
        entry(30, "b original", "original", "<mode>0604</mode>" + writer.data("set b\n")) +
        entry(40, "orphan", "99", "<mode>0600</mode>");
    const std::string volume = mount(dir_.write("links.xar", writer.build(toc)));
    const struct {
        const char *path;
        const char *contents;
        nlink_t links;
        mode_t mode;
        const char *sameInodeAs;
    } cases[] = {
        {"a original", "set a\n", 2, 0640, nullptr},
        {"dir/a member", "set a\n", 2, 0640, "a original"},
        {"b original", "set b\n", 3, 0604, nullptr},
        {"b member", "set b\n", 3, 0604, "b original"},
        {"dir/b member", "set b\n", 3, 0604, "b original"},
    };
    // Holds one number per set if the members share their original's inode, so its size must be 2
    // after five entries.
    std::set<ino_t> inodes;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st{};
        ASSERT_EQ(lstat((volume + "/" + c.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFREG | c.mode);
        EXPECT_EQ(st.st_nlink, c.links);
        EXPECT_EQ(st.st_size, static_cast<off_t>(std::strlen(c.contents)));
        EXPECT_EQ(readFile(volume + "/" + c.path), c.contents);
        inodes.insert(st.st_ino);
        if (c.sameInodeAs) {
            struct stat original{};
            ASSERT_EQ(lstat((volume + "/" + c.sameInodeAs).c_str(), &original), 0);
            EXPECT_EQ(st.st_ino, original.st_ino);
        }
    }
    EXPECT_EQ(inodes.size(), 2u) << "one inode for each set";
    // No entry has id 99. The orphan is still shown, as a regular file with its own mode and a
    // single link, and the missing data comes up as an error when it is read.
    struct stat orphan{};
    ASSERT_EQ(lstat((volume + "/orphan").c_str(), &orphan), 0);
    EXPECT_EQ(orphan.st_mode, S_IFREG | 0600);
    EXPECT_EQ(orphan.st_nlink, 1u);
    EXPECT_EQ(readError(volume + "/orphan"), EIO);
    EXPECT_EQ(readFile(volume + "/b member"), "set b\n") << "the rest stays readable";

    // bsdtar -x cannot make a member that comes before its original (it links to a file not
    // yet there), and makes the orphan an empty file; everything else matches.
    const std::string out = (dir_.path() / "out").string();
    fs::create_directories(out);
    run("bsdtar -xpf " + shellQuote((dir_.path() / "links.xar").string()) + " -C " + shellQuote(out) + " 2>/dev/null");
    // -x matches base names, so it leaves out both entries called "b member", the one in dir as
    // well.
    EXPECT_EQ(differences(out, volume, "-x 'b member' -x orphan"), "");
}

TEST_F(VolumeTest, ErrorsReachTheReaderAndEverythingElseStaysReadable) {
    XarWriter writer;
    // The order in which the data() calls within this expression run does not matter: each element
    // carries the heap offset of its own bytes, and build() runs after all of them.
    const std::string archive = dir_.write(
        "errors.xar", writer.build(fileXml("good", "file", writer.data("good bytes")) +
                                   fileXml("broken", "file", corruptData(writer, "bytes that do not match")) +
                                   fileXml("dir", "directory", fileXml("inner", "file", writer.data("inner")))));
    const std::string volume = mount(archive);

    EXPECT_EQ(readFile(volume + "/good"), "good bytes");
    EXPECT_EQ(readError(volume + "/broken"), EIO);
    EXPECT_EQ(readFile(volume + "/dir/inner"), "inner");

    EXPECT_EQ(opendir((volume + "/good").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    struct stat st{};
    EXPECT_EQ(errnoOf(stat((volume + "/missing").c_str(), &st)), ENOENT);
    EXPECT_EQ(errnoOf(stat((volume + "/dir/missing").c_str(), &st)), ENOENT);
    EXPECT_EQ(open((volume + "/good").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(errnoOf(mkdir((volume + "/new").c_str(), 0755)), EROFS);
    // The same file once more, after the failed requests: none of them may have changed what the
    // volume serves.
    EXPECT_EQ(readFile(volume + "/good"), "good bytes");
}

TEST_F(VolumeTest, AFileLargerThanMemoryReadsAsAnErrorAndNothingElseSuffers) {
    // The machine's memory in bytes. The size recorded below is one byte more, whatever machine
    // the test runs on, while the stream holds just 8 bytes, so the refusal must come from the
    // recorded size and not from running out of memory.
    const uint64_t physical = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    XarWriter writer;
    const std::string zlib = compressZlib("a little");
    const std::string huge = "<data><offset>" + std::to_string(writer.heapBytes(zlib)) + "</offset><length>" +
                             std::to_string(zlib.size()) + "</length><size>" + std::to_string(physical + 1) +
                             "</size><encoding style=\"application/x-gzip\"/></data>";
    const std::string first = mount(dir_.write(
        "huge.xar", writer.build(fileXml("huge", "file", huge) + fileXml("small", "file", writer.data("small")))));
    // A writer of its own, since the offsets in a <data> element count from the start of its
    // writer's heap.
    XarWriter other;
    const std::string second = mount(dir_.write("other.xar", other.build(fileXml("f", "file", other.data("other")))));

    struct stat st{};
    // The attributes show the recorded size although the contents cannot be read: a listing does
    // not depend on them.
    ASSERT_EQ(stat((first + "/huge").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), physical + 1);
    EXPECT_EQ(readError(first + "/huge"), EIO);
    EXPECT_EQ(readFile(first + "/small"), "small");
    EXPECT_EQ(readFile(second + "/f"), "other");
}

TEST_F(VolumeTest, AnArchiveThatCannotBeReadIsNotMounted) {
    const std::string junk = dir_.write("junk.xar", "not an archive at all");
    // Three ways to fail: a file that is no archive, a path that is a directory and one that does
    // not exist. In each case mount() must answer false at once and why() must give a reason.
    for (const std::string &path : {junk, dir_.path().string(), (dir_.path() / "missing.xar").string()}) {
        SCOPED_TRACE(path);
        auto controller = PeltoController::fromXARFile(path);
        EXPECT_FALSE(controller->mount());
        EXPECT_FALSE(controller->why().empty());
        controller->unmount();  // harmless: nothing was mounted
    }
    // Waits half a second for a mount or a failure to be reported. Neither may come, because an
    // archive that cannot be read must be turned away before the host is asked for a volume.
    EXPECT_FALSE(runMainLoopUntil([&] { return watch_.mounts + watch_.failures > 0; }, 0.5)) << "a mount was asked for";
    EXPECT_FALSE(fs::exists("/Volumes/pelto_junk.xar"));
}

TEST_F(VolumeTest, FindsEveryNameOfALargeDirectoryWithoutListingIt) {
    XarWriter writer;
    std::string inner;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        // Steps through the numbers below 1000 out of order: n0, n919, n838, n757 and so on. 7919
        // and 1000 have no common factor, so the 300 names are all different. The size of each
        // file is its index, so the size found tells which entry a lookup reached.
        names.push_back("n" + std::to_string((i * 7919) % 1000));  // not in name order
        inner += fileXml(names.back(), "file", writer.data(std::string(static_cast<size_t>(i), 'x')));
    }
    const std::string volume = mount(dir_.write("large dir.xar", writer.build(fileXml("big", "directory", inner))));
    for (size_t i = 0; i < names.size(); ++i) {
        struct stat st{};
        ASSERT_EQ(stat((volume + "/big/" + names[i]).c_str(), &st), 0) << names[i];
        EXPECT_EQ(st.st_size, static_cast<off_t>(i)) << names[i];
    }
    struct stat st{};
    // Names on both sides of the real ones and between them: "a" and "n" sort before n0, "o" after
    // the last, and "n00" and "n1000" share their beginnings with possible names. A search that
    // compared prefixes or ran past either end would show here.
    for (const char *missing : {"n1000", "n", "n00", "o", "a"})
        EXPECT_EQ(errnoOf(stat((volume + "/big/" + missing).c_str(), &st)), ENOENT) << missing;
    // Listed after the lookups and not before, so that those had to find their names without the
    // kernel having seen a listing. The count leaves out the two dots.
    DIR *listing = opendir((volume + "/big").c_str());
    ASSERT_TRUE(listing);
    int listed = 0;
    while (const dirent *entry = readdir(listing))
        listed += entry->d_name[0] == 'n';
    closedir(listing);
    EXPECT_EQ(listed, 300);
}

TEST_F(VolumeTest, SixteenThreadsReadTheRightBytes) {
    XarWriter writer;
    std::map<std::string, std::string> files;
    std::string toc;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Sizes from 40 KiB to 390 KiB and 5 bytes, most of them not a multiple of a page. The
        // seed differs too, so bytes from the wrong file cannot pass for the right ones. Files
        // with an odd number are compressed.
        files[name] = noise(40 * 1024 + i * 70 * 1024 + i, 10 + i);
        toc += fileXml(name, "file", writer.data(files[name], i % 2 ? Encoding::Gzip : Encoding::Raw));
    }
    const std::string volume = mount(dir_.write("threads.xar", writer.build(toc)));

    std::vector<std::string> names;
    for (const auto &[name, bytes] : files)
        names.push_back(name);
    std::atomic<int> reads = 0, wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread's number, so each run asks for the same files and ranges,
            // though not in the same interleaving.
            std::mt19937 random(t);
            for (int i = 0; i < 200; ++i) {
                // Half the threads share one file; the others pick any.
                const std::string &name = t % 2 ? names[0] : names[random() % names.size()];
                const std::string &expected = files[name];
                const int fd = open((volume + "/" + name).c_str(), O_RDONLY);
                // A failed open adds to wrong but not to reads, so the total of 3200 below also
                // says that every open succeeded.
                if (fd < 0) {
                    ++wrong;
                    continue;
                }
                // Drop the cached pages, so that reads keep reaching the volume.
                posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                const size_t offset = random() % expected.size();
                std::string got(1 + random() % (256 * 1024), '\0');
                const ssize_t n = pread(fd, got.data(), got.size(), static_cast<off_t>(offset));
                // A read that crosses the end must be cut there: with f0 of 40,960 bytes, a
                // request for 5000 at offset 40,000 has to answer 960. The offset is below the
                // size, so at least one byte is expected.
                const size_t want = std::min(got.size(), expected.size() - offset);
                if (n != static_cast<ssize_t>(want) || got.compare(0, want, expected, offset, want) != 0)
                    ++wrong;
                ++reads;
                close(fd);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(reads, 16 * 200);
    EXPECT_EQ(wrong, 0);
}

// Counts what the host asks of its delegate.
class CountingDelegate : public GMUserFileSystemOperations {
public:
    explicit CountingDelegate(const std::string &archive) : pelto_(archive.c_str()) {}
    // Counted twice, as a request and as a listing, then passed on unchanged. The tests below can
    // then tell what a walk costs in listings from what it costs in attributes.
    const std::vector<std::string> *contentsOfDirectoryAtPath(std::string_view path,
                                                              std::optional<NSError> &error) override {
        ++calls;
        ++listingCalls;
        return pelto_.contentsOfDirectoryAtPath(path, error);
    }
    const NSFileAttributes *attributesOfItemAtPath(std::string_view path, std::optional<NSError> &error) override {
        ++calls;
        return pelto_.attributesOfItemAtPath(path, error);
    }
    std::optional<NSData> contentsAtPath(std::string_view path) override {
        ++calls;
        ++contentsCalls;
        return pelto_.contentsAtPath(path);
    }
    // Atomic, so that the counts hold whichever thread of the host asks.
    std::atomic<int> calls = 0;
    std::atomic<int> contentsCalls = 0;
    std::atomic<int> listingCalls = 0;

private:
    Pelto pelto_;
};

TEST_F(VolumeTest, ASecondWalkAndAReopenCostAlmostNothing) {
    XarWriter writer;
    std::string toc;
    // Ten directories of 20 files: 210 entries, in 11 directories with the root.
    for (int d = 0; d < 10; ++d) {
        std::string inner;
        for (int f = 0; f < 20; ++f)
            inner += fileXml("file" + std::to_string(f), "file", writer.data("contents " + std::to_string(f)));
        toc += fileXml("dir" + std::to_string(d), "directory", inner);
    }
    const std::string archive = dir_.write("walk.xar", writer.build(toc));
    auto owned = std::make_unique<CountingDelegate>(archive);
    // The reference is taken before the host becomes the owner. It stays good for as long as the
    // host keeps its delegate, which the last line of the test checks even after the unmount.
    CountingDelegate &delegate = *owned;
    GMUserFileSystem host(std::move(owned), true);
    host.mountAtPath("/Volumes/walk", {"ro", "volname=walk.xar"});
    ASSERT_TRUE(watch_.waitForMount()) << watch_.error;

    // 11 directories of 210 entries. Listings carry every entry's attributes and node, so a
    // walk asks each directory's names once and each entry's attributes once; the kernel
    // keeps it all, so a second walk asks nothing.
    constexpr int kDirectories = 11, kEntries = 210;
    ASSERT_EQ(run("ls -lR /Volumes/walk > /dev/null"), 0);
    const int firstWalk = delegate.calls;
    ASSERT_EQ(run("ls -lR /Volumes/walk > /dev/null"), 0);
    const int secondWalk = delegate.calls - firstWalk;
    EXPECT_EQ(delegate.listingCalls, kDirectories);
    // 222 at most: 11 listings, the attributes of 210 entries, and one more for the root, which is
    // in no listing.
    EXPECT_LE(firstWalk, kDirectories + kEntries + 1);
    EXPECT_LE(secondWalk, 2);

    EXPECT_EQ(readFile("/Volumes/walk/dir3/file7"), "contents 7");
    EXPECT_EQ(readFile("/Volumes/walk/dir3/file7"), "contents 7");
    EXPECT_EQ(delegate.contentsCalls, 1) << "the second open is served from the page cache";
    // This host is not one of the fixture's controllers, so TearDown does not know of it and the
    // test has to unmount it itself.
    host.unmount();
    EXPECT_TRUE(watch_.waitForUnmount());
    EXPECT_TRUE(host.delegate());
}

// The whole file through one open past the page cache, so that every read reaches the
// volume; the error of a read instead, as "errno N".
std::string readDirect(int fd) {
    constexpr size_t kPiece = 1 << 20;
    void *buffer = std::aligned_alloc(4096, kPiece);  // O_DIRECT wants aligned buffers
    std::string all;
    ssize_t n;
    // The next offset is what has been read so far, so short reads are put together correctly. 0
    // ends the loop at the end of the file and -1 at an error, in which case the bytes read before
    // it are dropped and the error is answered.
    while ((n = pread(fd, buffer, kPiece, static_cast<off_t>(all.size()))) > 0)
        all.append(static_cast<const char *>(buffer), static_cast<size_t>(n));
    std::free(buffer);
    return n < 0 ? "errno " + std::to_string(errno) : all;
}

// Opens of small files held at once, each read whole past the page cache by one of eight
// threads: one extraction per file while the cache keeps it, the same bytes in every open.
TEST_F(VolumeTest, OpensOfASmallFileShareOneExtraction) {
    XarWriter writer;
    const std::string shared = noise(4 * 1024 * 1024 - 1, 21), other = noise(700 * 1024, 22);
    // a, b and c have 700, 600 and 500 KiB. Any two of them together exceed 1 MiB, while each fits
    // alone, which the case with the small bound depends on.
    std::map<std::string, std::string> files = {{"shared", shared}, {"a", other}, {"b", noise(600 * 1024, 23)},
                                                {"c", noise(500 * 1024, 24)}};
    std::string toc;
    for (const auto &[name, bytes] : files)
        toc += fileXml(name, "file", writer.data(bytes, Encoding::Gzip));
    toc += fileXml("broken", "file", corruptData(writer, "bytes that do not match"));
    const std::string archive = dir_.write("small.xar", writer.build(toc));

    // The extractions expected follow from the reads: one for 200 opens of a file that stays
    // cached, and one for a corrupt file, whose failure must be remembered as well. In the last
    // case no name follows itself and the cache has room for one file, so each of the 11 reads
    // extracts anew.
    const struct {
        const char *name;
        size_t bound;                    // of the delegate's cache
        std::vector<std::string> reads;  // each its own open, all held at once
        int extractions;
    } cases[] = {
        {"one shared file", SmallFileCache::kDefaultCapacity, std::vector<std::string>(200, "shared"), 1},
        {"a corrupt file", SmallFileCache::kDefaultCapacity, std::vector<std::string>(20, "broken"), 1},
        // Room for about one: the files take turns, dropping each other, and read the same.
        {"a small bound", 1024 * 1024, {"a", "b", "c", "a", "b", "c", "a", "c", "b", "a", "b"}, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_unique<CountingPelto>(archive.c_str(), c.bound);
        CountingPelto &delegate = *owned;
        GMUserFileSystem host(std::move(owned), true);
        // The fixture's watch goes on counting from case to case, so the wait is for one mount
        // more than before.
        const int mounted = watch_.mounts;
        host.mountAtPath("/Volumes/small", {"ro", "volname=small.xar"});
        ASSERT_TRUE(watch_.waitForMount(20, mounted + 1)) << watch_.error;

        // Opened before any thread reads, so that all the opens are held together. O_DIRECT keeps
        // the kernel's page cache from answering in the volume's place.
        std::vector<int> fds;
        for (const std::string &name : c.reads)
            fds.push_back(open(("/Volumes/small/" + name).c_str(), O_RDONLY | O_DIRECT));
        std::vector<std::string> got(fds.size());
        // One thread for the small bound, so that the turns come in their order.
        const size_t threadCount = c.bound < SmallFileCache::kDefaultCapacity ? 1 : 8;
        std::vector<std::thread> threads;
        for (size_t t = 0; t < threadCount; ++t)
            threads.emplace_back([&, t] {
                // Thread t takes the opens t, t + threadCount and so on: with eight threads,
                // thread 3 reads 3, 11 and 19. No two threads write to the same element of got, so
                // it needs no lock.
                for (size_t i = t; i < fds.size(); i += threadCount)
                    got[i] = fds[i] < 0 ? "not opened" : readDirect(fds[i]);
            });
        for (auto &thread : threads)
            thread.join();
        for (size_t i = 0; i < fds.size(); ++i) {
            const std::string &name = c.reads[i];
            // Compared inside EXPECT_TRUE, since EXPECT_EQ would print files of several MiB on a
            // mismatch. The message shows the first 20 bytes, enough to recognize an "errno N"
            // answer.
            EXPECT_TRUE(got[i] == (name == "broken" ? "errno " + std::to_string(EIO) : files[name]))
                << name << " in open " << i << ": " << got[i].substr(0, 20);
            close(fds[i]);
        }
        EXPECT_EQ(delegate.extractions, c.extractions);
        host.unmount();
        EXPECT_TRUE(watch_.waitForUnmount());
    }
}

// --- the mount point and the volume's life ------------------------------------------------

TEST_F(VolumeTest, AnExternalUnmountIsNoticedAndUnmountStaysHarmless) {
    const std::string volume = mount(dir_.write("outside.xar", XarWriter().build(fileXml("f", "file"))));
    // Unmounted by the system's tool, so neither the controller nor the host was asked; the host
    // has to learn of it from the end of its session.
    ASSERT_EQ(run("fusermount3 -u " + shellQuote(volume)), 0);
    EXPECT_TRUE(watch_.waitForUnmount());
    EXPECT_FALSE(mountAt(volume));
    EXPECT_FALSE(fs::exists(volume)) << "the directory the host made is gone";
    // First for a volume that is already gone, then for a controller already told. Neither may
    // report a second end, so the counts below stay at 1.
    unmountAll();
    unmountAll();
    EXPECT_EQ(watch_.mounts, 1);
    EXPECT_EQ(watch_.unmounts, 1);
    EXPECT_TRUE(watch_.allOnMainThread);
}

TEST_F(VolumeTest, UnmountKeepsAMountPointItDidNotMake) {
    // Made before the mount, so the host finds the directory there and must leave it in place
    // afterwards. In the test above the host made the directory itself and had to remove it.
    fs::create_directories("/Volumes/pelto_kept.xar");
    const std::string volume = mount(dir_.write("kept.xar", XarWriter().build(fileXml("f", "file"))));
    ASSERT_TRUE(mountAt(volume));
    unmountAll();
    unmountAll();
    EXPECT_TRUE(watch_.waitForUnmount());
    EXPECT_FALSE(mountAt(volume));
    EXPECT_TRUE(fs::is_directory(volume));
    EXPECT_TRUE(watch_.allOnMainThread);
}

TEST_F(VolumeTest, FileNamesNeverBecomeMountOptions) {
    // The names try to end the volume's name early in a list of options separated by commas: with
    // a plain comma, with a comma after a backslash, and with a backslash followed by 054, the
    // octal code of a comma. Each has to appear whole as the mount's source.
    for (const std::string &name : std::vector<std::string>{"a,allow_other.xar", "b\\,rw.xar", "c\\054rw,dev.xar"}) {
        SCOPED_TRACE(name);
        const std::string volume = mount(dir_.write(name, XarWriter().build(fileXml("f", "file"))));
        ASSERT_EQ(volume, "/Volumes/pelto_" + name);
        const auto entry = mountAt(volume);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->source, name);
        EXPECT_EQ(entry->type, "fuse.pelto");
        EXPECT_TRUE(entry->mountOptions.starts_with("ro,")) << entry->mountOptions;
        EXPECT_EQ(entry->superOptions.find("allow_other"), std::string::npos) << entry->superOptions;
        // With the comma in front, the search does not hit the "nodev" that should be there.
        EXPECT_EQ(entry->mountOptions.find(",dev"), std::string::npos) << entry->mountOptions;
        EXPECT_EQ(open((volume + "/f").c_str(), O_WRONLY), -1);
        watch_.mounts = 0;
    }
}

TEST_F(VolumeTest, RefusesMountPointsThatAreNotItsOwnEmptyDirectory) {
    // The target of the planted symlink. A host that followed the link would mount here, so the
    // directory must be neither a mount point nor hold anything at the end.
    const fs::path trap = dir_.path() / "trap";
    fs::create_directories(trap);
    const struct {
        const char *name;
        std::function<void(const std::string &)> plant;
    } cases[] = {
        {"symlink", [&](const std::string &at) { fs::create_directory_symlink(trap, at); }},
        {"file", [](const std::string &at) { writeFile(at, "a file"); }},
        {"full", [](const std::string &at) { writeFile(at + "/inside", "x"); }},
        {"foreign", [](const std::string &at) {
             // An empty directory like one the host would make, but with a different owner, so it
             // is the owner alone that must lead to the refusal. Giving it away takes root.
             fs::create_directories(at);
             ASSERT_EQ(chown(at.c_str(), 4242, 4242), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mountPoint = std::string("/Volumes/pelto_") + c.name + ".xar";
        c.plant(mountPoint);
        // A new watch for each case, so that the one failure counted below belongs to this case.
        VolumeWatch watch;
        auto controller = PeltoController::fromXARFile(
            dir_.write(std::string(c.name) + ".xar", XarWriter().build(fileXml("f", "file"))));
        controller->mount();
        EXPECT_FALSE(watch.waitForMount());
        EXPECT_EQ(watch.failures, 1);
        EXPECT_FALSE(mountAt(mountPoint));
        EXPECT_FALSE(mountAt(trap.string()));
        // symlink_status looks at the link itself, so the planted symlink is what is found and not
        // the directory it leads to.
        EXPECT_TRUE(fs::exists(fs::symlink_status(mountPoint))) << "what was planted stays";
        controller->unmount();
    }
    EXPECT_TRUE(fs::is_empty(trap));
}

TEST_F(VolumeTest, ASecondVolumeOnTheSameMountPointIsRefused) {
    const std::string first = mount(dir_.write("same.xar", XarWriter().build(fileXml("f", "file"))));
    // The mount point is named after the archive's file name without its directory, so a same.xar
    // in another directory asks for the same place. The second archive holds g and not f, which is
    // how the lookup of f at the end shows that the first volume answers.
    TempDir other;
    VolumeWatch watch;
    auto second = PeltoController::fromXARFile(other.write("same.xar", XarWriter().build(fileXml("g", "file"))));
    second->mount();
    EXPECT_FALSE(watch.waitForMount());
    EXPECT_EQ(watch.failures, 1);
    second->unmount();
    struct stat st{};
    EXPECT_EQ(stat((first + "/f").c_str(), &st), 0) << "the first volume still serves";
}

TEST_F(VolumeTest, ADeadVolumeLeftAtTheMountPointIsClearedFirst) {
    // A FUSE mount whose server has gone: what a crashed process leaves behind.
    const std::string mountPoint = "/Volumes/pelto_dead.xar";
    fs::create_directories(mountPoint);
    // A FUSE connection is made by hand, with no process to serve it: the mount is tied to this
    // descriptor, and closing it below ends the connection while the mount stays.
    const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    ASSERT_GE(device, 0);
    const std::string data = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
    ASSERT_EQ(::mount("dead", mountPoint.c_str(), "fuse.pelto", MS_NOSUID | MS_NODEV, data.c_str()), 0)
        << strerror(errno);
    close(device);
    struct stat st{};
    // Checks the preparation: ENOTCONN is how a mount whose server is gone answers. With any other
    // answer the rest of the test would not be about a dead volume.
    ASSERT_EQ(errnoOf(stat(mountPoint.c_str(), &st)), ENOTCONN);

    const std::string volume = mount(dir_.write("dead.xar", XarWriter().build(fileXml("f", "file"))));
    EXPECT_EQ(volume, mountPoint);
    EXPECT_EQ(stat((volume + "/f").c_str(), &st), 0);
}

// For /proc/self/fd the count includes the descriptor the iteration itself holds open. It is there
// in every count, so comparing two counts is sound.
int entriesIn(const char *directory) {
    int count = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(directory))
        ++count;
    return count;
}

// Bytes the program holds from malloc, in every arena: what a leak makes grow, whatever the
// allocator keeps cached.
size_t heapInUse() {
    // The first number counts the blocks taken from arenas, the second those large enough to be
    // mapped by themselves. Without the second, a leaked copy of a large file would go unseen.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    // substr(6) drops "VmRSS:"; stol then skips the blanks and stops before the unit. 0 stands for
    // a status without that line.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// The soak: PELTO_SOAK_ROUNDS (20) mounts and unmounts in a row (tests/soak-and-stress.sh runs 200), with
// reads in between. After the first round, which starts what lasts (the watchdog and its
// socket), no descriptor, thread or volume may be left over. The heap in use is compared
// from the first quarter on: the C and GLib libraries' own tables take a few KiB over the
// first rounds. Resident memory is reported only: it rises over the first rounds while
// glibc's per-thread arenas fill (with MALLOC_ARENA_MAX=1 it does not), then stays flat.
TEST_F(VolumeTest, MountsOneAfterAnotherLeaveNothingBehind) {
    const int rounds = std::getenv("PELTO_SOAK_ROUNDS") ? std::atoi(std::getenv("PELTO_SOAK_ROUNDS")) : 20;
    XarWriter writer;
    const std::string big = noise(1 << 20, 7);
    const std::string archive = dir_.write(
        "again.xar", writer.build(fileXml("empty", "file", "") + fileXml("small", "file", writer.data("small\n", Encoding::Gzip)) +
                                  fileXml("dir", "directory", fileXml("big", "file", writer.data(big, Encoding::Xz)))));
    int descriptors = 0, threads = 0;
    long resident = 0;
    size_t heap = 0;
    // The round, counted from 0, after which heap and resident memory are noted: 5 of 20, or 50 of
    // 200. With fewer than four rounds it is 0, the first.
    const int settled = rounds / 4;
    std::string residentByQuarter;  // the curve, for the record
    for (int round = 0; round < rounds; ++round) {
        // A watch and a controller of its own for each round. Both are still alive when the round
        // is measured, in the first as in the later ones, so the counts are taken under the same
        // conditions.
        VolumeWatch watch;
        auto controller = PeltoController::fromXARFile(archive);
        controller->mount();
        ASSERT_TRUE(watch.waitForMount()) << watch.error;
        EXPECT_EQ(readFile(watch.mountPath + "/empty"), "");
        EXPECT_EQ(readFile(watch.mountPath + "/small"), "small\n");
        EXPECT_EQ(readFile(watch.mountPath + "/dir/big"), big) << "round " << round;
        controller->unmount();
        ASSERT_TRUE(watch.waitForUnmount());
        ASSERT_FALSE(mountAt(watch.mountPath)) << "round " << round;
        // Notes the first round and the end of each quarter: with 20 rounds those numbered 0, 4,
        // 9, 14 and 19. The test for at least 4 comes first, because rounds / 4 would otherwise be
        // 0 and the remainder a division by zero.
        if (round == 0 || (rounds >= 4 && (round + 1) % (rounds / 4) == 0))
            residentByQuarter += " " + std::to_string(residentKiB());
        if (round == settled) {
            resident = residentKiB();
            heap = heapInUse();
        }
        // The first round sets the numbers the later ones must match exactly, so a single
        // descriptor or thread left over fails in the round that left it.
        if (round == 0) {
            descriptors = entriesIn("/proc/self/fd");
            threads = entriesIn("/proc/self/task");
        } else {
            ASSERT_EQ(entriesIn("/proc/self/fd"), descriptors) << "round " << round;
            ASSERT_EQ(entriesIn("/proc/self/task"), threads) << "round " << round;
        }
    }
    // The heap may have grown by less than 64 KiB since the settled round. With 20 rounds that
    // leaves 14 in between, so a leak of 5 KiB a round would already be too much, and one lost
    // copy of the 1 MiB file far more.
    const long residentAfter = residentKiB();
    const size_t heapAfter = heapInUse();
    std::printf("soak: %d rounds; descriptors %d -> %d, threads %d -> %d; from round %d: heap in use %zu -> %zu "
                "bytes, resident %ld -> %ld KiB (after the first round and each quarter:%s KiB)\n",
                rounds, descriptors, entriesIn("/proc/self/fd"), threads, entriesIn("/proc/self/task"), settled, heap,
                heapAfter, resident, residentAfter, residentByQuarter.c_str());
    // One leaked listing, index or file per round would be far more.
    EXPECT_LT(heapAfter, heap + 64 * 1024) << "the heap grew";
}

TEST_F(VolumeTest, AKilledProcessLeavesNoVolume) {
    const std::string archive = dir_.write("killed.xar", XarWriter().build(fileXml("f", "file")));
    // The volume belongs to a process of its own here, because the test has to kill its owner and
    // go on to see what remains.
    Process tool({PELTO_MOUNT_TOOL, archive}, dir_.path());
    const std::string volume = "/Volumes/pelto_killed.xar";
    // The line is complete once its newline has arrived; comparing sooner could see half of it.
    ASSERT_TRUE(runMainLoopUntil([&] { return tool.output().ends_with("\n"); }, 20)) << tool.errors();
    EXPECT_EQ(tool.output(), "mounted " + volume + "\n");
    ASSERT_TRUE(mountAt(volume));

    // SIGKILL cannot be caught, so the tool has no chance to unmount. A mount whose server dies
    // stays in place by itself, as the test of the dead volume shows, so it has to be cleared from
    // outside the killed process, and the last line allows 10 seconds for that.
    tool.signal(SIGKILL);
    EXPECT_EQ(tool.wait(), -1);
    EXPECT_TRUE(runMainLoopUntil([&] { return !mountAt(volume); }, 10)) << "the volume outlived its process";
}

}  // namespace
