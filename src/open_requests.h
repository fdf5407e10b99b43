// The open requests the application's delegate has taken on and not settled yet: paths
// being looked at, archives being opened, which file each archive being opened or mounted
// is (so that another spelling of its path finds it), and whose volume has come up.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PeltoController.h"
#include "archive_path.h"

class OpenRequests {
public:
    // At most this many archives are open or being opened at once.
    static constexpr size_t kMostArchives = 2;
    static constexpr const char *kNoRoom = "two archives are open already: eject one first";

    // Why a request is refused before anything is looked at, from what is known without
    // touching the file system: the path alone, and the archives open or being opened
    // (registered: by the registry's paths). Nothing when only a look at the file can tell;
    // a path spelt as one of them is looked at, for it may be that archive again.
    std::optional<std::string> refusedAtOnce(const std::string &path, const std::vector<std::string> &registered) const;
    // Whether another archive may be opened beside the registered ones and those on their way.
    bool roomBeside(size_t registered) const { return registered + opening_.size() < kMostArchives; }

    void lookingAt() { ++identifying_; }
    void lookedAt() { --identifying_; }

    // Keeps the controller while its archive is being opened: it counts toward the most.
    PeltoController *opening(std::unique_ptr<PeltoController> controller, const FileIdentity &file);
    // Hands back the controller whose archive has been opened.
    std::unique_ptr<PeltoController> opened(PeltoController *controller);
    // The controller of an archive being opened or registered that is this file.
    PeltoController *controllerOf(const FileIdentity &file) const;
    const std::vector<std::unique_ptr<PeltoController>> &beingOpened() const { return opening_; }

    void cameUp(const PeltoController *controller) { up_.insert(controller); }
    bool isUp(const PeltoController *controller) const { return up_.count(controller) > 0; }
    // The controller holds no volume any more, nor is it on its way to one.
    void forget(const PeltoController *controller);

    // Nothing being looked at or opened.
    bool settled() const { return identifying_ == 0 && opening_.empty(); }

private:
    std::vector<std::unique_ptr<PeltoController>> opening_;
    std::vector<std::pair<FileIdentity, PeltoController *>> files_;
    std::set<const PeltoController *> up_;
    int identifying_ = 0;
};
