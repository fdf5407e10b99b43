// Mounts one archive as one read-only volume at "/Volumes/pelto_<file name>", and
// unmounts it again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <UserFileSystem/GMUserFileSystem.h>

class PeltoController {
public:
    static std::unique_ptr<PeltoController> fromXARFile(std::string path);

    explicit PeltoController(std::string path);
    PeltoController() : PeltoController(std::string()) {}
    // Unmounts nothing: the owner calls unmount first.
    ~PeltoController() = default;
    PeltoController(const PeltoController &) = delete;
    PeltoController &operator=(const PeltoController &) = delete;

    // Opens the archive, builds its index, and asks for the volume; the outcome arrives
    // as the host's notifications. Always true.
    bool mount();
    // Unmounts, then gives up the host and the delegate; nothing when not mounted.
    void unmount();

    // What mount derives from the archive's path.
    static std::string fileNameOf(const std::string &path);
    static std::string mountPointFor(const std::string &fileName);
    static std::vector<std::string> mountOptionsFor(const std::string &fileName);

private:
    std::string xarFileName;
    std::unique_ptr<GMUserFileSystem> fs_;
};
