// One message to the system log, as Foundation's NSLog: stderr, in NSLog's shape
// ("2026-12-22 09:12:33.045 pelto[4242:4243] text"), and syslog(3).
#pragma once

#include <string>
#include <string_view>

// Each "%@" in format stands for argument's text, which is taken as it is. A message that
// ends in a line feed gets no second one. Safe from any thread: each line is one write.
void NSLog(std::string_view format, std::string_view argument);
// The text the message would have, without the banner.
std::string NSLogMessage(std::string_view format, std::string_view argument);
