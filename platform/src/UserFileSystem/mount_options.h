// Turns the host's option strings into libfuse arguments, each value escaped so that no
// character of it (a comma, a backslash) can end it or add another option.
#pragma once

#include <string>
#include <vector>

// Always "nosuid" and "nodev" first; "ro" stays; "volname=NAME" (a macOS option) becomes
// fsname=NAME with subtype "pelto"; anything else passes as it stands.
std::vector<std::string> mountOptionList(const std::vector<std::string> &options);
// Joins options into one -o value the way libfuse parses it back.
std::string escapedOptionString(const std::vector<std::string> &options);
