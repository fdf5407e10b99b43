/*
 * Numbers the items of the delegate's tree and turns the numbers back into paths, attributes and
 * parents. A directory is read when first needed: materialize appends its whole listing as one run
 * of nodes, and child then finds names in it. queueSubdirectories hands the next level to reader
 * threads, which go through the same materialize. One mutex guards the tables and another the
 * queue. Listings and attributes are kept as the delegate's own pointers, so they must stay valid
 * as long as the table uses them.
 */
#include "inode_table.h"

#include <algorithm>
#include <system_error>

namespace {
// Directories up to this size are searched by name in their listing; larger ones get an index.
constexpr size_t kScanLimit = 32;
// Threads that read directories ahead: a walk's next level is ready before it gets there.
constexpr int kReaders = 3;
}

// The root is node 1, stored at index 0 without attributes; number 0 stands for no item.
InodeTable::InodeTable(GMUserFileSystemOperations &delegate, bool readAhead)
    : delegate_(delegate), nodes_(1, Node{0, 0, nullptr}) {
    if (!readAhead)
        return;
    try {
        for (int i = 0; i < kReaders; ++i)
            readers_.emplace_back([this] { readAheadLoop(); });
    } catch (const std::system_error &) {
        // Fewer readers, or none: less is read ahead.
    }
}

// The flag is set under the queue's lock, so a reader about to wait cannot miss it. Directories
// still queued are dropped, but a read in progress is waited for, so the delegate must still be
// alive here.
InodeTable::~InodeTable() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
        queueChanged_.notify_all();
    }
    for (std::thread &reader : readers_)
        reader.join();
}

// The caller holds mutex_ and has checked the number. Names are gathered from the item upwards and
// joined in reverse: "b", then "a", gives "/a/b". A parent's listing is found without a check
// because its nodes and its entry are added under one lock.
std::string InodeTable::pathLocked(Ino ino) const {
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

std::optional<std::string> InodeTable::pathOf(Ino ino) const {
    std::shared_lock lock(mutex_);
    if (ino == 0 || ino > nodes_.size())
        return std::nullopt;
    return pathLocked(ino);
}

const NSFileAttributes *InodeTable::attributesOf(Ino ino) const {
    std::shared_lock lock(mutex_);
    return ino == 0 || ino > nodes_.size() ? nullptr : nodes_[ino - 1].attributes;
}

InodeTable::Ino InodeTable::parentOf(Ino ino) const {
    std::shared_lock lock(mutex_);
    return ino <= kRoot || ino > nodes_.size() ? kRoot : nodes_[ino - 1].directory;
}

std::optional<InodeTable::Place> InodeTable::placeOf(Ino ino) const {
    std::shared_lock lock(mutex_);
    if (ino <= kRoot || ino > nodes_.size())
        return std::nullopt;
    return Place{nodes_[ino - 1].directory, nodes_[ino - 1].index};
}

bool InodeTable::materialize(Ino directory, std::optional<NSError> &error) {
    {
        std::shared_lock lock(mutex_);
        if (directories_.count(directory))
            return true;
    }
    std::string path;
    {
        std::unique_lock lock(mutex_);
        // One thread reads a directory in; the others wait for its result.
        readDone_.wait(lock, [&] { return !reading_.count(directory); });
        // The read waited for may have failed; then this thread goes on and tries it itself.
        if (directories_.count(directory))
            return true;
        if (directory == 0 || directory > nodes_.size()) {
            error = NSError::posixError(ENOENT);
            return false;
        }
        path = pathLocked(directory);
        reading_.insert(directory);
    }
    // Wakes the waiters on each way out, exceptions included. It is declared before the final lock
    // and so destroyed after it; the other way round, its destructor would wait for a mutex this
    // thread still holds.
    struct Done {
        InodeTable &table;
        Ino directory;
        ~Done() {
            std::lock_guard lock(table.mutex_);
            table.reading_.erase(directory);
            table.readDone_.notify_all();
        }
    } done{*this, directory};

    // The delegate is asked outside the lock.
    const std::vector<std::string> *names = delegate_.contentsOfDirectoryAtPath(path, error);
    if (!names)
        return false;
    std::vector<const NSFileAttributes *> attributes(names->size());
    std::string childPath = path == "/" ? "/" : path + "/";
    const size_t prefix = childPath.size();
    for (size_t i = 0; i < names->size(); ++i) {
        childPath.resize(prefix);
        childPath += (*names)[i];
        std::optional<NSError> ignored;
        attributes[i] = delegate_.attributesOfItemAtPath(childPath, ignored);
    }
    std::unique_lock lock(mutex_);
    // Nodes store their directory in 32 bits. The check comes before anything is appended, so a
    // refused listing leaves the tables as they were.
    if (nodes_.size() + names->size() > UINT32_MAX) {
        error = NSError::posixError(EOVERFLOW);
        return false;
    }
    // Children are numbered in listing order without gaps: with only the root present, three names
    // become 2, 3 and 4. child relies on this to get a number from an index.
    const Ino firstChild = nodes_.size() + 1;
    for (uint32_t i = 0; i < names->size(); ++i) {
        nodes_.push_back(Node{static_cast<uint32_t>(directory), i, attributes[i]});
        if (attributes[i] && attributes[i]->hardLinkSet) {
            // The first item seen of a hard link set keeps its number and later ones become its
            // aliases: for items 5 and 9 of one set, 9 maps to 5.
            const auto [set, first] = linkSets_.emplace(attributes[i]->hardLinkSet, firstChild + i);
            if (!first)
                aliases_.emplace(firstChild + i, set->second);
        }
    }
    Directory entry{names, firstChild, {}};
    if (names->size() > kScanLimit) {
        // 4 bytes an entry, searched by halves.
        entry.byName.resize(names->size());
        for (uint32_t i = 0; i < names->size(); ++i)
            entry.byName[i] = i;
        std::sort(entry.byName.begin(), entry.byName.end(),
                  [&](uint32_t a, uint32_t b) { return (*names)[a] < (*names)[b]; });
    }
    directories_.emplace(directory, std::move(entry));
    return true;
}

// No entry and no error from materialize means that the name is not there. An empty byName marks a
// small directory, which is scanned instead.
std::optional<InodeTable::Entry> InodeTable::child(Ino directory, std::string_view name,
                                                   std::optional<NSError> &error) {
    if (!materialize(directory, error))
        return std::nullopt;
    std::shared_lock lock(mutex_);
    const Directory &entry = directories_.at(directory);
    size_t index = entry.names->size();
    if (!entry.byName.empty()) {
        const auto at = std::lower_bound(entry.byName.begin(), entry.byName.end(), name,
                                         [&](uint32_t i, std::string_view n) { return (*entry.names)[i] < n; });
        if (at != entry.byName.end() && (*entry.names)[*at] == name)
            index = *at;
    } else {
        index = static_cast<size_t>(std::find(entry.names->begin(), entry.names->end(), name) - entry.names->begin());
    }
    if (index == entry.names->size())
        return std::nullopt;
    const Ino ino = entry.firstChild + index;
    return Entry{(*entry.names)[index], shownInode(ino), nodes_[ino - 1].attributes};
}

// The directory must have been read in already, or the lookup throws. Its flag lets the
// subdirectories be queued once, however often this is called.
void InodeTable::queueSubdirectories(Ino directory) {
    std::vector<Ino> subdirectories;
    {
        std::unique_lock lock(mutex_);
        Directory &entry = directories_.at(directory);
        if (entry.readAhead)
            return;
        entry.readAhead = true;
        for (size_t i = 0; i < entry.names->size(); ++i) {
            const Ino ino = entry.firstChild + i;
            const NSFileAttributes *attributes = nodes_[ino - 1].attributes;
            if (attributes && attributes->NSFileType == NSFileTypeDirectory && !directories_.count(ino))
                subdirectories.push_back(ino);
        }
    }
    if (subdirectories.empty())
        return;
    std::lock_guard lock(queueMutex_);
    queue_.insert(queue_.end(), subdirectories.begin(), subdirectories.end());
    queueChanged_.notify_one();
}

void InodeTable::readAheadLoop() {
    for (;;) {
        Ino directory;
        {
            std::unique_lock lock(queueMutex_);
            queueChanged_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            directory = queue_.front();
            queue_.pop_front();
        }
        std::optional<NSError> ignored;
        // An exception that left the thread's function would end the whole process.
        try {
            materialize(directory, ignored);
        } catch (...) {
            // Only a head start is lost; the kernel's own request reads it again.
        }
    }
}
