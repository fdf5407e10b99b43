// A point in time, as seconds since 1970-01-01T00:00:00 UTC.
#pragma once

struct NSDate {
    double timeIntervalSince1970 = 0;

    static NSDate dateWithTimeIntervalSince1970(double seconds) { return NSDate{seconds}; }
    friend bool operator==(const NSDate &, const NSDate &) = default;
};
