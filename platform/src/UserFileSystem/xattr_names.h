// Extended attribute names between a delegate and Linux. Delegates give names as archives
// hold them, often macOS names (com.apple.quarantine) that lie in no Linux namespace; those
// are shown under "user.", so that getfattr, cp --preserve=xattr and rsync -X see them.
// Names in the namespaces whose attributes grant or guard rights (security.capability,
// trusted.*, system.posix_acl_*) are never taken from a delegate: a volume of untrusted
// media shows them no more than it lets set-uid bits grant anything (nosuid).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The longest list of names Linux hands out (XATTR_LIST_MAX).
inline constexpr size_t kLargestAttributeList = 64 * 1024;

// The name Linux sees for a delegate's name.
std::string linuxAttributeName(std::string_view name);
// Whether the Linux name lies in security., trusted. or system.: none is ever served.
bool isPrivilegedAttributeName(std::string_view linuxName);
// The delegate's names that show as this Linux name, in the order to try them: the name
// itself, then the name without "user." when that lies in no namespace. None for a name in
// no namespace, which Linux never shows, and for a privileged one.
std::vector<std::string> delegateAttributeNames(std::string_view linuxName);
// What listxattr answers for the delegate's names: each Linux name once, NUL-terminated,
// leaving out the privileged ones and those the kernel cannot take (over 255 bytes).
// Nothing when the list would be longer than kLargestAttributeList, found without making
// more of it than that.
std::optional<std::string> attributeNameList(const std::vector<std::string_view> &names);
