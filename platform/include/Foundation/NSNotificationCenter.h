// Notifications by name, delivered synchronously on the posting thread, as in Foundation.
// A registration repeated with the same observer, handler, name and sender is kept once.
#pragma once

#include <cstring>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

struct NSNotification {
    std::string name;
    const void *object = nullptr;  // the sender, as an identity only
    std::map<std::string, std::string> userInfo;

    // "NSNotification {name = N; object = 0x...; userInfo = {key = value}}"
    std::string description() const;
};

class NSNotificationCenter {
public:
    static NSNotificationCenter &defaultCenter();

    // Calls observer->selector for every notification of that name (every name when empty)
    // from that sender (every sender when null). The observer is not owned: remove it
    // before it goes.
    template <class Observer>
    void addObserver(Observer *observer, void (Observer::*selector)(const NSNotification &),
                     std::optional<std::string> name, const void *object) {
        std::string selectorKey(typeid(Observer).name());
        selectorKey.append(reinterpret_cast<const char *>(&selector), sizeof selector);
        add(std::make_unique<Registration>(
            observer, std::move(selectorKey), std::move(name), object,
            [observer, selector](const NSNotification &note) { (observer->*selector)(note); }));
    }
    // Removes every registration of the observer.
    void removeObserver(const void *observer);
    void postNotificationName(std::string name, const void *object,
                              std::map<std::string, std::string> userInfo = {});

private:
    struct Registration {
        Registration(const void *observer, std::string selectorKey, std::optional<std::string> name,
                     const void *object, std::function<void(const NSNotification &)> call)
            : observer(observer), selectorKey(std::move(selectorKey)), name(std::move(name)),
              object(object), call(std::move(call)) {}

        const void *observer;
        std::string selectorKey;
        std::optional<std::string> name;
        const void *object;
        std::function<void(const NSNotification &)> call;
        std::atomic<bool> removed = false;

        bool sameAs(const Registration &other) const {
            return observer == other.observer && selectorKey == other.selectorKey &&
                   name == other.name && object == other.object;
        }
    };
    void add(std::unique_ptr<Registration> registration);

    std::mutex mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_;
};
