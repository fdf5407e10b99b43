#include "xattr_names.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace {

constexpr std::string_view kUser = "user.";
constexpr size_t kNameMax = 255;  // XATTR_NAME_MAX

constexpr std::array<std::string_view, 3> kPrivileged = {"trusted.", "security.", "system."};

bool inNamespace(std::string_view name) {
    return name.starts_with(kUser) || isPrivilegedAttributeName(name);
}

}  // namespace

std::string linuxAttributeName(std::string_view name) {
    return inNamespace(name) ? std::string(name) : std::string(kUser) + std::string(name);
}

bool isPrivilegedAttributeName(std::string_view linuxName) {
    return std::any_of(kPrivileged.begin(), kPrivileged.end(),
                       [&](std::string_view space) { return linuxName.starts_with(space); });
}

std::vector<std::string> delegateAttributeNames(std::string_view linuxName) {
    if (!linuxName.starts_with(kUser))
        return {};
    std::vector<std::string> names{std::string(linuxName)};
    const std::string_view bare = linuxName.substr(kUser.size());
    if (!bare.empty() && !inNamespace(bare))
        names.emplace_back(bare);
    return names;
}

std::optional<std::string> attributeNameList(const std::vector<std::string_view> &names) {
    std::string list;
    // Two names show as one when one is the other under "user.". Only what the list holds
    // is kept, so this stays as small as the list.
    std::unordered_set<std::string> shown;
    for (const std::string_view name : names) {
        if ((inNamespace(name) ? 0 : kUser.size()) + name.size() > kNameMax)
            continue;  // before a copy is made of it, however long it is
        std::string shownName = linuxAttributeName(name);
        if (isPrivilegedAttributeName(shownName) || shown.contains(shownName))
            continue;
        if (list.size() + shownName.size() + 1 > kLargestAttributeList)
            return std::nullopt;
        list += shownName;
        list += '\0';
        shown.insert(std::move(shownName));
    }
    return list;
}
