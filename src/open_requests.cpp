/*
 * Tracks controllers from the start of an open until they are forgotten. opening_ owns a
 * controller only until opened() hands it back, while files_ and up_ hold plain pointers that last
 * until forget(), so a mounted archive can still be found by its file.
 */
#include "open_requests.h"

#include <algorithm>

std::optional<std::string> OpenRequests::refusedAtOnce(const std::string &path,
                                                       const std::vector<std::string> &registered) const {
    if (std::optional<std::string> why = notAFileByItsPath(path)) return why;
    // One registered and one being opened make 2, which is not below kMostArchives, so only a path
    // already spelt among them goes on.
    if (roomBeside(registered.size())) return std::nullopt;
    const auto spelt = [&](const std::string &other) { return other == path; };
    if (std::any_of(registered.begin(), registered.end(), spelt)) return std::nullopt;
    if (std::any_of(opening_.begin(), opening_.end(), [&](const auto &c) { return spelt(c->xarFile()); }))
        return std::nullopt;
    return std::string(kNoRoom);
}

PeltoController *OpenRequests::opening(std::unique_ptr<PeltoController> controller, const FileIdentity &file) {
    PeltoController *held = controller.get();
    opening_.push_back(std::move(controller));
    files_.emplace_back(file, held);
    return held;
}

std::unique_ptr<PeltoController> OpenRequests::opened(PeltoController *controller) {
    const auto held = std::find_if(opening_.begin(), opening_.end(),
                                   [&](const auto &c) { return c.get() == controller; });
    // Also the outcome of a second call for the same controller.
    if (held == opening_.end()) return nullptr;
    std::unique_ptr<PeltoController> owned = std::move(*held);
    opening_.erase(held);
    return owned;
}

PeltoController *OpenRequests::controllerOf(const FileIdentity &file) const {
    for (const auto &[identity, controller] : files_)
        if (identity == file) return controller;
    return nullptr;
}

void OpenRequests::forget(const PeltoController *controller) {
    // Addresses are compared; nothing is dereferenced.
    std::erase_if(files_, [&](const auto &file) { return file.second == controller; });
    up_.erase(controller);
}
