// Extended attribute names between a delegate and Linux. Delegates give names as archives
// hold them, often macOS names (com.apple.quarantine) that lie in no Linux namespace; those
// are shown under "user.", so that getfattr, cp --preserve=xattr and rsync -X see them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The name Linux sees for a delegate's name.
std::string linuxAttributeName(std::string_view name);
// The delegate's names that show as this Linux name, in the order to try them: the name
// itself, then the name without "user." when that lies in no namespace. None for a name in
// no namespace, which Linux never shows.
std::vector<std::string> delegateAttributeNames(std::string_view linuxName);
// What listxattr answers for the delegate's names: each Linux name once, NUL-terminated,
// leaving out those the kernel cannot take (over 255 bytes).
std::string attributeNameList(const std::vector<std::string> &names);
