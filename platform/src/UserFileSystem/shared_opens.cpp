#include "shared_opens.h"

#include <fcntl.h>

#include <utility>
#include <vector>

namespace {

// The delegate's open, released when the last read holding it lets go.
struct ReleasedLast {
    explicit ReleasedLast(GMUserFileSystemOperations &delegate) : delegate(delegate) {}
    ~ReleasedLast() {
        if (opened)
            delegate.releaseFileAtPath(file.path, file.userData.get());
    }
    GMUserFileSystemOperations &delegate;
    OpenFile file;
    bool opened = false;
};

}  // namespace

std::shared_ptr<OpenFile> SharedOpens::of(InodeTable::Ino ino, std::optional<NSError> &error) {
    {
        std::lock_guard lock(mutex_);
        if (const auto found = opens_.find(ino); found != opens_.end()) {
            recent_.splice(recent_.begin(), recent_, found->second.place);
            return found->second.file;
        }
    }
    std::optional<std::string> path = inodes_.pathOf(ino);
    if (!path) {
        error = NSError::posixError(ENOENT);
        return nullptr;
    }
    // Opened outside the lock: a slow open holds up no other file's reads.
    auto made = std::make_shared<ReleasedLast>(delegate_);
    made->file.path = std::move(*path);
    if (!delegate_.openFileAtPath(made->file.path, O_RDONLY, made->file.userData, error))
        return nullptr;
    made->opened = true;
    std::shared_ptr<OpenFile> file(made, &made->file);

    std::vector<std::shared_ptr<OpenFile>> released;  // let go of outside the lock
    std::lock_guard lock(mutex_);
    const auto [place, added] = opens_.try_emplace(ino);
    if (!added) {
        released.push_back(std::move(file));  // another first read of the file was quicker
        recent_.splice(recent_.begin(), recent_, place->second.place);
        return place->second.file;
    }
    recent_.push_front(ino);
    place->second = Kept{file, recent_.begin()};
    while (opens_.size() > kept_) {
        const auto oldest = opens_.find(recent_.back());
        released.push_back(std::move(oldest->second.file));
        opens_.erase(oldest);
        recent_.pop_back();
    }
    return file;
}
