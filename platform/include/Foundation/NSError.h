// An error answer: a domain and a code, with no further information.
#pragma once

#include <string_view>

inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

struct NSError {
    std::string_view domain;
    int code = 0;

    // An error whose code is an errno value.
    static NSError posixError(int code) { return NSError{NSPOSIXErrorDomain, code}; }
    friend bool operator==(const NSError &, const NSError &) = default;
};
