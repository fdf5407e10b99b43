/*
 * Hands each posted notification to the matching registrations, one after another on the posting
 * thread, before the post returns. The mutex guards the list only: a post copies the matching
 * shared pointers under it and calls them after letting go, so a registration erased meanwhile
 * stays alive until that post is done.
 */
#include <Foundation/NSNotificationCenter.h>

#include <algorithm>
#include <cstdio>

std::string NSNotification::description() const {
    char sender[32];
    std::snprintf(sender, sizeof sender, "%p", object);
    std::string text = "NSNotification {name = " + name + "; object = " + sender + "; userInfo = {";
    // Empty before the first pair only, giving "a = 1; b = 2".
    const char *separator = "";
    for (const auto &[key, value] : userInfo) {
        text += separator + key + " = " + value;
        separator = "; ";
    }
    return text + "}}";
}

NSNotificationCenter &NSNotificationCenter::defaultCenter() {
    static NSNotificationCenter center;
    return center;
}

// A registration that sameAs finds already in the list is dropped, so adding it twice does not
// make it called twice.
void NSNotificationCenter::add(std::unique_ptr<Registration> registration) {
    std::lock_guard lock(mutex_);
    auto same = [&](const auto &r) { return r->sameAs(*registration); };
    if (std::none_of(registrations_.begin(), registrations_.end(), same))
        registrations_.push_back(std::move(registration));
}

void NSNotificationCenter::removeObserver(const void *observer) {
    std::lock_guard lock(mutex_);
    std::erase_if(registrations_, [&](const auto &r) {
        if (r->observer != observer)
            return false;
        // Erasing hides the registration from later posts; the flag reaches a post that has
        // already copied the pointer.
        r->removed = true;
        return true;
    });
}

void NSNotificationCenter::postNotificationName(std::string name, const void *object,
                                                std::map<std::string, std::string> userInfo) {
    const NSNotification note{std::move(name), object, std::move(userInfo)};
    std::vector<std::shared_ptr<Registration>> matching;
    {
        std::lock_guard lock(mutex_);
        // A registration without a name takes every name, and one without an object takes every
        // sender. Matches are called in the order they were added.
        for (const auto &r : registrations_)
            if ((!r->name || *r->name == note.name) && (!r->object || r->object == object))
                matching.push_back(r);
    }
    // Outside the lock, so that a handler may add or remove observers; one removed by an
    // earlier handler of this post is not called any more.
    for (const auto &r : matching)
        if (!r->removed)
            r->call(note);
}
