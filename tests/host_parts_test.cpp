// The host's pure parts: option escaping, options as kernel mount parameters, telling volumes
// apart, attributes as stat, listable names, the pipe spliced reads pass through, the mount
// controller's names, and the notification centre.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/sysmacros.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <Foundation/NSNotificationCenter.h>

#include "PeltoController.h"
#include "fuse_mount.h"
#include "mount_options.h"
#include "splice_pipe.h"
#include "volume_identity.h"
#include "volume_operations.h"
#include "xattr_names.h"

namespace {

// A comma in a volume name must not start a second option, so it gets a backslash, and a backslash
// is doubled first. For `b\,rw.xar` the backslash becomes two and the comma gains one, which makes
// three backslashes before the comma. Doubling also keeps `\054`, octal for a comma, from being
// unescaped into one. The `volname=` given here comes out as `fsname=`, between the fixed
// `nosuid,nodev` and `subtype=pelto`.
TEST(MountOptions, EveryValueStaysOneOption) {
    const struct {
        const char *volumeName;
        const char *escaped;
    } cases[] = {
        {"tools.xar", "nosuid,nodev,ro,fsname=tools.xar,subtype=pelto"},
        {"a,allow_other.xar", "nosuid,nodev,ro,fsname=a\\,allow_other.xar,subtype=pelto"},
        {"b\\,rw.xar", "nosuid,nodev,ro,fsname=b\\\\\\,rw.xar,subtype=pelto"},
        {"c\\054rw", "nosuid,nodev,ro,fsname=c\\\\054rw,subtype=pelto"},
        {"with blanks.pkg", "nosuid,nodev,ro,fsname=with blanks.pkg,subtype=pelto"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escapedOptionString(mountOptionList({"ro", std::string("volname=") + c.volumeName})), c.escaped)
            << c.volumeName;
}

// Each option ends up as attribute bits, as a bare flag or as a key with a value, and `ro` is both
// a bit and a flag. The `source` value is taken from `fsname`, else from `subtype`, else it is
// `/dev/fuse`. The vectors compare in order, so the sequence of flags and values is part of what
// is checked.
TEST(MountOptions, BecomeKernelMountParametersAsLibfuseMakesThem) {
    using Values = std::vector<std::pair<std::string, std::string>>;
    // These two bits hold even for an empty option list; only an explicit `suid` or `dev` takes
    // them away.
    constexpr unsigned kDefault = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    // Later options override earlier ones: `rw` after `ro` clears both the bit and the flag, and
    // `strictatime` replaces `noatime`, since the access-time modes are alternatives in one field
    // and can't be combined.
    const struct {
        std::vector<std::string> options;
        unsigned attributes;
        std::vector<std::string> flags;
        Values values;
    } cases[] = {
        {{}, kDefault, {}, {{"source", "/dev/fuse"}}},
        {{"ro", "fsname=a,b\\c.xar", "subtype=pelto"},
         kDefault | MOUNT_ATTR_RDONLY,
         {"ro"},
         {{"source", "a,b\\c.xar"}, {"subtype", "pelto"}}},
        {{"subtype=pelto"}, kDefault, {}, {{"source", "pelto"}, {"subtype", "pelto"}}},
        {{"ro", "rw"}, kDefault, {}, {{"source", "/dev/fuse"}}},
        {{"suid", "dev", "noexec", "noatime"}, MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOATIME, {}, {{"source", "/dev/fuse"}}},
        {{"noatime", "strictatime"}, kDefault | MOUNT_ATTR_STRICTATIME, {}, {{"source", "/dev/fuse"}}},
        {{"allow_other", "max_read=4096", "nosuid", "nodev"},
         kDefault,
         {"allow_other"},
         {{"max_read", "4096"}, {"source", "/dev/fuse"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        KernelMountParameters parameters;
        std::string refused;
        // A refusal ends the whole test here, because the parameters compared below would mean
        // nothing.
        ASSERT_TRUE(kernelMountParameters(c.options, parameters, refused)) << refused;
        EXPECT_EQ(parameters.attributes, c.attributes);
        EXPECT_EQ(parameters.flags, c.flags);
        EXPECT_EQ(parameters.values, c.values);
    }
    // Options of libfuse's own, or misspelt: the kernel would not know them.
    for (const char *option : {"auto_unmount", "nonempty", "fsname", "ro=1", "volname=x", "blkdev"}) {
        // `fsname` without a value and `ro=1` with one show that a known name in the wrong form is
        // refused too. `volname=x` has to be turned into `fsname` by `mountOptionList` before it
        // gets this far.
        KernelMountParameters parameters;
        std::string refused;
        EXPECT_FALSE(kernelMountParameters({"ro", option}, parameters, refused)) << option;
        // The refused text must be the option at fault, not the valid `ro` ahead of it.
        EXPECT_EQ(refused, option);
    }
}

// The kernel can give an old-style mount id to a new mount after an unmount, so that id counts
// only together with the device. A unique id decides alone: devices 42 and 43 still match when the
// id is equal.
TEST(VolumeIdentity, ANeverReusedIdAloneOrTheOlderIdWithTheDeviceTellsAVolume) {
    // The value is 2^31 + 7, so its low bits equal the old id below; a comparison cut to fewer
    // bits could confuse the two.
    const VolumeIdentity unique{uint64_t{1} << 31 | 7, true, makedev(0, 42)};
    const VolumeIdentity old{7, false, makedev(0, 42)};
    // Ids of different kinds don't match even when both are 7 on the same device, and an identity
    // that was never filled in doesn't match a real one.
    const struct {
        const char *what;
        VolumeIdentity ours, seen;
        bool same;
    } cases[] = {
        {"the same unique id", unique, {unique.mountId, true, makedev(0, 43)}, true},
        {"another unique id", unique, {unique.mountId + 1, true, unique.device}, false},
        {"the same old id and device", old, old, true},
        {"the same old id on another device", old, {7, false, makedev(0, 43)}, false},
        {"another old id", old, {8, false, old.device}, false},
        {"an old id against a unique one", old, {7, true, old.device}, false},
        {"ours not known", {}, old, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isSameVolume(c.ours, c.seen), c.same) << c.what;
}

// The type comes only from the type attribute, and permissions are masked with 07777: 040755 gives
// 0755 and 0177777 gives 07777. Without permissions a directory gets 0555 and a file 0444, so that
// both can be read but not written. An unknown type shows as a regular file.
TEST(VolumeStat, TypeAndPermissionsComeFromTheAttributes) {
    const struct {
        NSFileAttributes attributes;
        mode_t mode;
        off_t size;
    } cases[] = {
        {{NSFileTypeRegular, 12, NSDate{100.5}, 0644}, S_IFREG | 0644, 12},
        {{NSFileTypeDirectory, 0, NSDate{0}, 040755}, S_IFDIR | 0755, 0},  // type bits in the mode are ignored
        {{NSFileTypeRegular, 1, std::nullopt, 0177777}, S_IFREG | 07777, 1},
        {{NSFileTypeDirectory, std::nullopt, std::nullopt, std::nullopt}, S_IFDIR | 0555, 0},
        {{NSFileTypeUnknown, 3, std::nullopt, std::nullopt}, S_IFREG | 0444, 3},
        {{NSFileTypeCharacterSpecial, 0, std::nullopt, 0600}, S_IFCHR | 0600, 0},
        {{NSFileTypeBlockSpecial, 0, std::nullopt, 0600}, S_IFBLK | 0600, 0},
        {{NSFileTypeSocket, 0, std::nullopt, 0700}, S_IFSOCK | 0700, 0},
        {{NSFileTypeRegular, -5, std::nullopt, 0644}, S_IFREG | 0644, 0},  // a negative size is none
    };
    for (const auto &c : cases) {
        // Left uninitialised on purpose of the check: `statFromAttributes` has to set what is
        // compared below, not rely on a zeroed struct.
        struct stat st;
        statFromAttributes(c.attributes, st);
        EXPECT_EQ(st.st_mode, c.mode) << std::oct << c.mode;
        EXPECT_EQ(st.st_size, c.size);
    }
    struct stat st;
    // A quarter of a second is exact in binary, so the fraction converts to 250000000 ns with no
    // rounding to allow for.
    statFromAttributes({NSFileTypeRegular, 1, NSDate{1700000000.25}, 0644}, st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
    EXPECT_EQ(st.st_uid, geteuid());
}

// Blocks are units of 512 bytes, rounded up: 5 bytes take 1 and 513 take 2. `INT64_MAX` leaves a
// remainder of 511, hence the quotient plus one; adding 511 before dividing would overflow.
TEST(VolumeStat, WhatTheFourKeysLeaveOut) {
    // Size and date start out unset and the permissions are 0640, so each row differs from this
    // base only by its type and what its lambda changes.
    auto with = [](NSFileAttributeType type, auto change) {
        NSFileAttributes attributes{type, std::nullopt, std::nullopt, 0640};
        change(attributes);
        return attributes;
    };
    // `typeBeyond` counts only while the main type is unknown, and a device number only on device
    // nodes. The link count is at least 1, and a directory shows 1 whatever it was given. Major
    // 259 and minor 70000 don't fit in 8 and 16 bits, so a narrowed device number would show.
    const struct {
        const char *what;
        NSFileAttributes attributes;
        mode_t mode;
        nlink_t links;
        dev_t device;
        blkcnt_t blocks;
    } cases[] = {
        {"symbolic link", with(NSFileTypeUnknown, [](auto &a) { a.typeBeyond = NSFileTypeBeyond::SymbolicLink; a.NSFileSize = 5; }),
         S_IFLNK | 0640, 1, 0, 1},
        {"fifo", with(NSFileTypeUnknown, [](auto &a) { a.typeBeyond = NSFileTypeBeyond::Fifo; }), S_IFIFO | 0640, 1, 0, 0},
        {"a known type wins", with(NSFileTypeDirectory, [](auto &a) { a.typeBeyond = NSFileTypeBeyond::Fifo; }),
         S_IFDIR | 0640, 1, 0, 0},
        {"character device", with(NSFileTypeCharacterSpecial, [](auto &a) { a.NSFileDeviceIdentifier = makedev(1, 3); }),
         S_IFCHR | 0640, 1, makedev(1, 3), 0},
        {"block device", with(NSFileTypeBlockSpecial, [](auto &a) { a.NSFileDeviceIdentifier = makedev(259, 70000); }),
         S_IFBLK | 0640, 1, makedev(259, 70000), 0},
        {"a number on a file", with(NSFileTypeRegular, [](auto &a) { a.NSFileDeviceIdentifier = makedev(1, 3); }),
         S_IFREG | 0640, 1, 0, 0},
        {"three names", with(NSFileTypeRegular, [](auto &a) { a.NSFileReferenceCount = 3; a.NSFileSize = 513; }),
         S_IFREG | 0640, 3, 0, 2},
        {"a directory is not counted", with(NSFileTypeDirectory, [](auto &a) { a.NSFileReferenceCount = 3; }),
         S_IFDIR | 0640, 1, 0, 0},
        {"no names", with(NSFileTypeRegular, [](auto &a) { a.NSFileReferenceCount = 0; }), S_IFREG | 0640, 1, 0, 0},
        {"the largest size", with(NSFileTypeRegular, [](auto &a) { a.NSFileSize = INT64_MAX; }), S_IFREG | 0640, 1, 0,
         INT64_MAX / 512 + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st;
        statFromAttributes(c.attributes, st);
        EXPECT_EQ(st.st_mode, c.mode);
        EXPECT_EQ(st.st_nlink, c.links);
        EXPECT_EQ(st.st_rdev, c.device);
        EXPECT_EQ(st.st_blocks, c.blocks);
    }
}

// A namespace is recognised by its prefix including the dot, so `users.x` and a bare `user` both
// get `user.` put in front.
TEST(ExtendedAttributeNames, ANameInNoLinuxNamespaceShowsUnderUser) {
    const std::pair<const char *, const char *> shown[] = {
        {"com.apple.quarantine", "user.com.apple.quarantine"}, {"user.comment", "user.comment"},
        {"security.selinux", "security.selinux"},               {"trusted.x", "trusted.x"},
        {"system.posix_acl_access", "system.posix_acl_access"}, {"users.x", "user.users.x"},
        {"user", "user.user"},
    };
    // The trailing underscore is needed because GNU dialects predefine `linux` as a macro.
    for (const auto &[name, linux_] : shown) EXPECT_EQ(linuxAttributeName(name), linux_) << name;
    // This is the way back from a shown name to the names an archive may hold: first as asked,
    // then without `user.`. The short form is left out when it would be empty, or when it would
    // have been shown without the prefix. A name outside `user.` gives no candidates.
    const std::pair<const char *, std::vector<std::string>> asked[] = {
        {"user.com.apple.quarantine", {"user.com.apple.quarantine", "com.apple.quarantine"}},
        {"user.security.x", {"user.security.x"}},  // security.x shows as itself
        {"user.", {"user."}},
        {"com.apple.quarantine", {}},
        // Served by no volume: an archive could grant a capability or hide behind an ACL.
        {"security.selinux", {}},
        {"security.capability", {}},
        {"trusted.overlay.opaque", {}},
        {"system.posix_acl_access", {}},
    };
    for (const auto &[name, names] : asked) EXPECT_EQ(delegateAttributeNames(name), names) << name;
    // Only a leading prefix with its dot counts: `security.` alone is privileged, while `security`
    // and a `system.` further inside a name are not.
    const std::pair<const char *, bool> privileged[] = {
        {"security.capability", true}, {"security.", true},    {"trusted.x", true},       {"system.posix_acl_default", true},
        {"user.security.x", false},    {"security", false},    {"com.apple.system.x", false}, {"systems.x", false},
    };
    for (const auto &[name, is] : privileged) EXPECT_EQ(isPrivilegedAttributeName(name), is) << name;
}

TEST(ExtendedAttributeNames, AListShowsEachServedNameOnceAndNoMoreThanLinuxTakes) {
    using namespace std::string_literals;
    // Distinct names of these lengths, each under "user.".
    auto named = [](std::vector<size_t> lengths) {
        // Counting from 10000 keeps the number at five digits, so each name is 10 characters
        // before padding. A requested length below 10 would make the subtraction wrap.
        std::vector<std::string> names;
        for (size_t i = 0; i < lengths.size(); ++i) {
            std::string name = "user." + std::to_string(10000 + i);
            names.push_back(name + std::string(lengths[i] - name.size(), 'v'));
        }
        return names;
    };
    // 255 names of 255 bytes and two more, with their NULs: 65,536 bytes (Linux's limit), or
    // one byte more.
    std::vector<size_t> lengths(255, 255);
    // The sum is 255 × 256 = 65,280 for the long names with their NULs, plus 2 × 128 = 256, which
    // gives 65,536.
    lengths.insert(lengths.end(), {127, 127});
    const std::vector<std::string> exactly = named(lengths);
    lengths.back() = 128;
    const std::vector<std::string> over = named(lengths);
    std::vector<std::string> hidden;  // far more than 64 KiB, none of it shown
    // Each name has at least 210 bytes, over 210,000 in all, so counting a name before filtering
    // it would wrongly refuse this list.
    for (int i = 0; i < 1000; ++i) hidden.push_back("security." + std::string(200, 'h') + std::to_string(i));
    hidden.push_back("user.shown");
    // With `user.` in front these become 255 and 256 bytes, either side of Linux's limit for one
    // name.
    const std::string n250(250, 'n'), n251(251, 'n');
    const struct {
        const char *what;
        std::vector<std::string> names;
        // `nullopt` means the list is refused as too large, which differs from an empty list. The
        // expected strings use the `s` suffix because a plain literal would be cut at its first
        // NUL.
        std::optional<std::string> list;
    } cases[] = {
        {"none", {}, ""s},
        {"macOS names under user., each once", {"com.apple.FinderInfo", "user.com.apple.FinderInfo", "user.a"},
         "user.com.apple.FinderInfo\0user.a\0"s},
        {"too long for the kernel", {n251, n250}, "user."s + n250 + '\0'},
        {"privileged ones left out", {"security.capability", "trusted.x", "user.a", "system.posix_acl_access"},
         "user.a\0"s},
        {"hidden ones take no room", hidden, "user.shown\0"s},
        {"one byte over the limit", over, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(attributeNameList(std::vector<std::string_view>(c.names.begin(), c.names.end())), c.list) << c.what;
    const std::optional<std::string> full = attributeNameList(std::vector<std::string_view>(exactly.begin(), exactly.end()));
    ASSERT_TRUE(full) << "64 KiB exactly";
    EXPECT_EQ(full->size(), 64u * 1024);
}

TEST(VolumeListing, LeavesOutNamesTheKernelRefuses) {
    // The length limit is 1024 bytes, tried from both sides here and below. A slash would be read
    // as a path separator, and the dot names already have a meaning in every directory.
    for (const std::string &name : std::vector<std::string>{"", ".", "..", "a/b", "/", std::string(1025, 'n')})
        EXPECT_FALSE(isListableName(name)) << name;
    for (const std::string &name : std::vector<std::string>{"...", ".hidden", "a b,c", "名前", std::string(1024, 'n')})
        EXPECT_TRUE(isListableName(name)) << name;
}

// A range is taken whole, from any offset, or not at all: a file that ends first fails the
// take and leaves nothing behind for the next read's reply.
TEST(SplicePipe, TakesAWholeRangeOrNothing) {
    std::string bytes(3 << 20, '\0');
    // Moving by one 4096-byte page changes each byte by 96 (4096 × 131 / 128 = 4192, modulo 256),
    // so data taken from a neighbouring page can't pass as the right range.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 >> 7);
    char name[] = "/tmp/pelto-splice-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive, and a failed assertion further down leaves nothing
    // in `/tmp`.
    unlink(name);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The order matters: the small read comes last so that bytes left over from the failed takes
    // would turn up in its result. Offset 4095 is the last byte of a page, so that range can touch
    // one page more than an aligned one. Asking for 5001 bytes where 5000 remain fails by a single
    // byte.
    const struct {
        const char *what;
        uint64_t offset;
        size_t length;
        int error;
    } rows[] = {
        {"the largest read, page-aligned", 0, kLargestRead, 0},
        {"the largest read, from inside a page", 4095, kLargestRead, 0},
        {"up to the end", bytes.size() - 5000, 5000, 0},
        {"past the end", bytes.size() - 5000, 5001, EIO},
        {"wholly past the end", bytes.size() + 1, 100, EIO},
        {"a small read after a failed one", 12345, 100, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        SplicePipe *pipe = SplicePipe::ofThisThread(row.length);
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(pipe->take(fd, row.offset, row.length), row.error);
        if (row.error != 0) {
            // The pipe is asked for again instead of using the old pointer, since what this call
            // returns is what the thread's next read gets.
            EXPECT_TRUE(SplicePipe::ofThisThread(row.length)->empty());
            continue;
        }
        std::string got(row.length, '\0');
        EXPECT_EQ(read(pipe->readEnd(), got.data(), got.size() + 1), static_cast<ssize_t>(row.length));
        // Compared inside `EXPECT_TRUE` so that a mismatch doesn't print both buffers in full.
        EXPECT_TRUE(got == bytes.substr(row.offset, row.length));
        EXPECT_TRUE(pipe->empty());
    }
    close(fd);
}

// Only the part after the last slash counts, so `/a/x.xar` and `/b/x.xar` give the same mount
// point. The options keep commas and backslashes raw; escaping happens later, in
// `escapedOptionString`, and doing it here as well would double it.
TEST(PeltoControllerNames, MountPointAndOptionsCarryTheFileNameUnchanged) {
    const struct {
        const char *path;
        const char *fileName;
    } cases[] = {{"/Users/me/Archives/tools.xar", "tools.xar"},
                 {"/a/x.xar", "x.xar"},
                 {"/b/x.xar", "x.xar"},
                 {"relative.pkg", "relative.pkg"},
                 {"/tmp/a, b\\c d.xip", "a, b\\c d.xip"}};
    for (const auto &c : cases) {
        const std::string fileName = PeltoController::fileNameOf(c.path);
        EXPECT_EQ(fileName, c.fileName);
        EXPECT_EQ(PeltoController::mountPointFor(fileName), std::string("/Volumes/pelto_") + c.fileName);
        EXPECT_EQ(PeltoController::mountOptionsFor(fileName),
                  (std::vector<std::string>{"ro", std::string("volname=") + c.fileName}));
    }
}

// There is nothing to compare: the test passes if the repeated calls, and the one on a controller
// without a path, simply return.
TEST(PeltoControllerNames, UnmountWithoutAMountDoesNothing) {
    PeltoController never("/a/x.xar");
    never.unmount();
    never.unmount();
    PeltoController().unmount();
}

// Two separate counters tell apart which of the registrations in the test below was called.
struct Counter {
    int calls = 0;
    int others = 0;
    void count(const NSNotification &) { ++calls; }
    void other(const NSNotification &) { ++others; }
};

// A null sender in a registration matches any sender. The first post reaches both methods, the
// second only `count`, and the post of `b` neither, which leaves 2 and 1.
TEST(NotificationCenter, KeepsARepeatedRegistrationOnceAndMatchesNameAndSender) {
    NSNotificationCenter center;
    Counter counter;
    // Both hold 0, so telling the senders apart has to go by address, not by value.
    int sender = 0, otherSender = 0;
    center.addObserver(&counter, &Counter::count, std::string("a"), nullptr);
    // Kept as a second entry, this would make `calls` 2 after the first post.
    center.addObserver(&counter, &Counter::count, std::string("a"), nullptr);
    center.addObserver(&counter, &Counter::other, std::string("a"), &sender);
    center.postNotificationName("a", &sender);
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(counter.others, 1);
    center.postNotificationName("a", &otherSender);
    center.postNotificationName("b", &sender);
    EXPECT_EQ(counter.calls, 2);
    EXPECT_EQ(counter.others, 1);
    // Naming the observer alone is enough to drop its registration for `a`, so the next post
    // leaves the count at 2.
    center.removeObserver(&counter);
    center.postNotificationName("a", &sender);
    EXPECT_EQ(counter.calls, 2);
}

// `first` changes the registrations while the centre is still delivering a post, so delivery has
// to cope with entries vanishing under it.
struct SelfRemover {
    NSNotificationCenter *center;
    int calls = 0;
    void first(const NSNotification &) {
        ++calls;
        center->removeObserver(this);
    }
    void second(const NSNotification &) { ++calls; }
};

// With no name and no sender given, both methods match the post. The count stays at 1 only if
// `first` runs before `second`, in order of registration, and the centre checks that an entry is
// still registered before calling it. Going through a plain copy of the list would give 2.
TEST(NotificationCenter, AnObserverRemovedDuringAPostIsNotCalledAgain) {
    NSNotificationCenter center;
    SelfRemover remover{&center};
    center.addObserver(&remover, &SelfRemover::first, std::nullopt, nullptr);
    center.addObserver(&remover, &SelfRemover::second, std::nullopt, nullptr);
    center.postNotificationName("any", nullptr);
    EXPECT_EQ(remover.calls, 1);
}

}  // namespace
