#include "read_ahead.h"

#include <fstream>
#include <sstream>
#include <string>

namespace {

// mountinfo writes blanks, tabs, line feeds and backslashes of a path as \ooo.
std::string unescapeMountField(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// "major:minor" of the last mount at the path, or "".
std::string deviceOfMount(const std::string &mountPath) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line, device;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, majorMinor, root, point;
        if (fields >> id >> parent >> majorMinor >> root >> point && unescapeMountField(point) == mountPath)
            device = majorMinor;
    }
    return device;
}

}  // namespace

bool raiseReadAhead(const std::string &mountPath, unsigned kibibytes) {
    const std::string device = deviceOfMount(mountPath);
    if (device.empty() || device.find('/') != std::string::npos)
        return false;
    std::ofstream setting("/sys/class/bdi/" + device + "/read_ahead_kb");
    setting << kibibytes << '\n';
    setting.flush();
    return static_cast<bool>(setting);
}
