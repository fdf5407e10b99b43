/*
 * Writes the size to the sysfs entry named by the device's major:minor pair, flushing first so
 * that a refused write shows in the result.
 */
#include "read_ahead.h"

#include <sys/sysmacros.h>

#include <fstream>
#include <string>

bool raiseReadAhead(dev_t volumeDevice, unsigned kibibytes) {
    if (volumeDevice == 0)
        return false;
    std::ofstream setting("/sys/class/bdi/" + std::to_string(major(volumeDevice)) + ":" +
                          std::to_string(minor(volumeDevice)) + "/read_ahead_kb");
    setting << kibibytes << '\n';
    setting.flush();
    return static_cast<bool>(setting);
}
