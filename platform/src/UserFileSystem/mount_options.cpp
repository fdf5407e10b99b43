#include "mount_options.h"

#include <string_view>

namespace {
constexpr std::string_view kVolumeNamePrefix = "volname=";
}

std::vector<std::string> mountOptionList(const std::vector<std::string> &options) {
    // An archive's set-uid bits and device nodes are shown, and grant nothing.
    std::vector<std::string> list{"nosuid", "nodev"};
    for (const std::string &option : options) {
        if (option.empty())
            continue;
        if (option.starts_with(kVolumeNamePrefix)) {
            list.push_back("fsname=" + option.substr(kVolumeNamePrefix.size()));
            list.push_back("subtype=pelto");
        } else {
            list.push_back(option);
        }
    }
    return list;
}

std::string escapedOptionString(const std::vector<std::string> &options) {
    std::string joined;
    for (const std::string &option : options) {
        if (!joined.empty())
            joined += ',';
        for (char c : option) {
            // libfuse reads "\," and "\\" as the characters, and "\NNN" as an octal byte.
            if (c == ',' || c == '\\')
                joined += '\\';
            joined += c;
        }
    }
    return joined;
}
