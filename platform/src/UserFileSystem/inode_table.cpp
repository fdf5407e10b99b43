#include "inode_table.h"

#include <algorithm>
#include <mutex>

namespace {
// Directories up to this size are searched by name in their listing; larger ones get an index.
constexpr size_t kScanLimit = 32;
}

std::optional<std::string> InodeTable::pathOf(Ino ino) const {
    std::shared_lock lock(mutex_);
    if (ino == 0 || ino > nodes_.size())
        return std::nullopt;
    std::vector<std::string_view> names;
    for (Ino at = ino; at != kRoot;) {
        const Node &node = nodes_[at - 1];
        names.push_back((*directories_.at(node.directory).names)[node.index]);
        at = node.directory;
    }
    if (names.empty())
        return "/";
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        path += '/';
        path += *name;
    }
    return path;
}

std::optional<InodeTable::Listing> InodeTable::listing(Ino directory, const std::string &path,
                                                       std::optional<NSError> &error) {
    {
        std::shared_lock lock(mutex_);
        if (auto found = directories_.find(directory); found != directories_.end())
            return Listing{found->second.names, found->second.firstChild};
    }
    const std::vector<std::string> *names = delegate_.contentsOfDirectoryAtPath(path, error);
    if (!names)
        return std::nullopt;
    std::unique_lock lock(mutex_);
    if (auto found = directories_.find(directory); found != directories_.end())
        return Listing{found->second.names, found->second.firstChild};  // another thread was first
    if (nodes_.size() + names->size() > UINT32_MAX) {
        error = NSError::posixError(EOVERFLOW);
        return std::nullopt;
    }
    const Ino firstChild = nodes_.size() + 1;
    for (uint32_t i = 0; i < names->size(); ++i)
        nodes_.push_back(Node{static_cast<uint32_t>(directory), i});
    Directory entry{names, firstChild, nullptr};
    if (names->size() > kScanLimit) {
        entry.byName = std::make_unique<std::unordered_map<std::string_view, uint32_t>>();
        entry.byName->reserve(names->size());
        for (uint32_t i = 0; i < names->size(); ++i)
            entry.byName->emplace((*names)[i], i);
    }
    directories_.emplace(directory, std::move(entry));
    return Listing{names, firstChild};
}

InodeTable::Ino InodeTable::child(Ino directory, const std::string &path, std::string_view name,
                                  std::optional<NSError> &error) {
    const std::optional<Listing> found = listing(directory, path, error);
    if (!found)
        return 0;
    std::shared_lock lock(mutex_);
    const Directory &entry = directories_.at(directory);
    if (entry.byName) {
        const auto at = entry.byName->find(name);
        return at == entry.byName->end() ? 0 : entry.firstChild + at->second;
    }
    const auto at = std::find(entry.names->begin(), entry.names->end(), name);
    return at == entry.names->end() ? 0 : entry.firstChild + static_cast<Ino>(at - entry.names->begin());
}
