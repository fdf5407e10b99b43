/*
 * Creates a FUSE volume with the kernel's descriptor-based mount calls, so that it exists before
 * any path shows it. kernelMountParameters sorts the textual options into mount attributes, flags
 * and key-value pairs; makeDetachedVolume feeds these to a filesystem context and hands back the
 * device and the mount as two descriptors. attachVolume then puts the mount on a directory. A
 * failure to create the volume gives an errno value beside the text, so the caller can tell a lack
 * of permission from other refusals.
 */
#include "fuse_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// Applied as (attributes & ~clear) | set, in the order the options are given, so the later of two
// opposites wins: "ro" then "rw" ends writable.
struct AttributeOption {
    std::string_view name;
    unsigned set;    // attributes the option adds
    unsigned clear;  // and those it takes away
};

// The access-time choices share one field rather than having independent bits, and relatime is 0
// in it. Each of them therefore clears the whole field; otherwise relatime after noatime would
// change nothing.
constexpr AttributeOption kAttributeOptions[] = {
    {"ro", MOUNT_ATTR_RDONLY, 0},
    {"rw", 0, MOUNT_ATTR_RDONLY},
    {"nosuid", MOUNT_ATTR_NOSUID, 0},
    {"suid", 0, MOUNT_ATTR_NOSUID},
    {"nodev", MOUNT_ATTR_NODEV, 0},
    {"dev", 0, MOUNT_ATTR_NODEV},
    {"noexec", MOUNT_ATTR_NOEXEC, 0},
    {"exec", 0, MOUNT_ATTR_NOEXEC},
    {"nodiratime", MOUNT_ATTR_NODIRATIME, 0},
    {"diratime", 0, MOUNT_ATTR_NODIRATIME},
    {"relatime", MOUNT_ATTR_RELATIME, MOUNT_ATTR__ATIME},
    {"noatime", MOUNT_ATTR_NOATIME, MOUNT_ATTR__ATIME},
    {"strictatime", MOUNT_ATTR_STRICTATIME, MOUNT_ATTR__ATIME},
};
// Superblock flags, and FUSE's own flags.
constexpr std::string_view kFlagOptions[] = {"sync", "dirsync", "allow_other", "default_permissions"};
constexpr std::string_view kValueOptions[] = {"fsname", "subtype", "max_read"};

// The kernel's explanation of a refused parameter, when it left one on the context.
std::string kernelMessage(int context) {
    char message[256];
    const ssize_t length = read(context, message, sizeof message - 1);
    // Covers a failed read (-1), as when no message is waiting, and a bare prefix. The caller then
    // falls back to strerror.
    if (length <= 2)
        return {};
    return std::string(message + 2, static_cast<size_t>(length - 2));  // "e " or "w " first
}

}  // namespace

// Stops at the first option that fits no table and returns it in refused, with parameters only
// partly filled. The form counts too: "ro=1" and a bare "fsname" are both unknown.
bool kernelMountParameters(const std::vector<std::string> &options, KernelMountParameters &parameters,
                           std::string &refused) {
    parameters = KernelMountParameters{};
    // The defaults hold unless an explicit "suid" or "dev" lifts them.
    parameters.attributes = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    std::string source, subtype;
    for (const std::string &option : options) {
        const auto equals = option.find('=');
        // Without '=' the position is npos and the key is the whole option. Only the first '='
        // splits, so "fsname=a=b" gives the value "a=b".
        const std::string_view key = std::string_view(option).substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : option.substr(equals + 1);
        bool known = false;
        for (const AttributeOption &attribute : kAttributeOptions) {
            if (equals == std::string::npos && key == attribute.name) {
                parameters.attributes = (parameters.attributes & ~attribute.clear) | attribute.set;
                known = true;
            }
        }
        for (std::string_view flag : kFlagOptions) {
            if (equals == std::string::npos && key == flag) {
                parameters.flags.emplace_back(flag);
                known = true;
            }
        }
        for (std::string_view name : kValueOptions) {
            if (equals != std::string::npos && key == name) {
                // These two are held back until all options are read, since the source depends on
                // both; a repeated one overwrites the earlier value.
                if (name == "fsname")
                    source = value;
                else if (name == "subtype")
                    subtype = value;
                else
                    parameters.values.emplace_back(name, value);
                known = true;
            }
        }
        if (!known) {
            refused = option;
            return false;
        }
    }
    // Tested after the loop, when the last of "ro" and "rw" has settled the attribute.
    if (parameters.attributes & MOUNT_ATTR_RDONLY)
        parameters.flags.insert(parameters.flags.begin(), "ro");  // the superblock too, as mount(2) makes it
    // As libfuse names the source when no fsname is given.
    parameters.values.emplace_back("source", !source.empty() ? source : !subtype.empty() ? subtype : "/dev/fuse");
    if (!subtype.empty())
        parameters.values.emplace_back("subtype", subtype);
    return true;
}

// The volume is filled only on success; on an early return the UniqueFd locals close whatever was
// opened.
bool makeDetachedVolume(const std::vector<std::string> &options, DetachedVolume &volume, int &code,
                        std::string &error) {
    KernelMountParameters parameters;
    std::string refused;
    if (!kernelMountParameters(options, parameters, refused)) {
        code = EINVAL;
        error = "the mount option \"" + refused + "\" is not supported";
        return false;
    }
    UniqueFd context(fsopen("fuse", FSOPEN_CLOEXEC));
    if (!context) {
        code = errno;
        error = std::string("no FUSE mount: ") + strerror(code);
        return false;
    }
    UniqueFd device(open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device) {
        code = errno;
        error = std::string("/dev/fuse: ") + strerror(code);
        return false;
    }
    // The "fd" value ties the volume to this open device, which is why /dev/fuse is opened before
    // the context is configured.
    std::vector<std::pair<std::string, std::string>> values = {
        {"fd", std::to_string(device.get())},
        {"rootmode", "40000"},  // a directory, in octal
        {"user_id", std::to_string(getuid())},
        {"group_id", std::to_string(getgid())},
    };
    values.insert(values.end(), parameters.values.begin(), parameters.values.end());
    auto refusedBecause = [&](const std::string &what) {
        // Saved first, because the read in kernelMessage may overwrite errno.
        code = errno;
        const std::string detail = kernelMessage(context.get());
        error = "the kernel refused " + what + ": " + (detail.empty() ? strerror(code) : detail);
        return false;
    };
    for (const auto &[key, value] : values)
        if (fsconfig(context.get(), FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) != 0)
            return refusedBecause(key);
    for (const std::string &flag : parameters.flags)
        if (fsconfig(context.get(), FSCONFIG_SET_FLAG, flag.c_str(), nullptr, 0) != 0)
            return refusedBecause(flag);
    // The volume is made from the parameters set so far, so all of them have to come before this
    // call.
    if (fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        return refusedBecause("the volume");
    // The new mount is attached nowhere; if its descriptor is closed before attachVolume succeeds,
    // the mount goes with it.
    UniqueFd mount(fsmount(context.get(), FSMOUNT_CLOEXEC, parameters.attributes));
    if (!mount)
        return refusedBecause("the mount");
    volume.device = std::move(device);
    volume.mount = std::move(mount);
    return true;
}

// With empty paths and both EMPTY_PATH flags the descriptors themselves are source and target, so
// no path is looked up that could have changed. On false, errno holds the reason.
bool attachVolume(int mountFd, int directoryFd) {
    return move_mount(mountFd, "", directoryFd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
}
