#include "xattr_names.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view kUser = "user.";
constexpr size_t kNameMax = 255;  // XATTR_NAME_MAX

bool inNamespace(std::string_view name) {
    constexpr std::array<std::string_view, 4> kNamespaces = {"user.", "trusted.", "security.", "system."};
    return std::any_of(kNamespaces.begin(), kNamespaces.end(),
                       [&](std::string_view space) { return name.starts_with(space); });
}

}  // namespace

std::string linuxAttributeName(std::string_view name) {
    return inNamespace(name) ? std::string(name) : std::string(kUser) + std::string(name);
}

std::vector<std::string> delegateAttributeNames(std::string_view linuxName) {
    if (!inNamespace(linuxName))
        return {};
    std::vector<std::string> names{std::string(linuxName)};
    if (linuxName.starts_with(kUser)) {
        const std::string_view bare = linuxName.substr(kUser.size());
        if (!bare.empty() && !inNamespace(bare))
            names.emplace_back(bare);
    }
    return names;
}

std::string attributeNameList(const std::vector<std::string> &names) {
    std::vector<std::string> shown;
    for (const std::string &name : names) {
        std::string shownName = linuxAttributeName(name);
        if (shownName.size() <= kNameMax && std::find(shown.begin(), shown.end(), shownName) == shown.end())
            shown.push_back(std::move(shownName));
    }
    std::string list;
    for (const std::string &name : shown) {
        list += name;
        list += '\0';
    }
    return list;
}
