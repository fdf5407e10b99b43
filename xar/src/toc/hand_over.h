// A bounded hand-over of work from one pipeline stage's thread to the next one's.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace xar {

template <typename T>
class HandOver {
public:
    explicit HandOver(size_t capacity) : capacity_(capacity) {}

    // Waits for room; false once the taker has cancelled.
    bool push(T &&item) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < capacity_ || cancelled_; });
        if (cancelled_) return false;
        queue_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }

    // Waits for an item; nullopt once the giver has closed and all is taken, or on cancel.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || closed_ || cancelled_; });
        if (queue_.empty() || cancelled_) return std::nullopt;
        T item = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return item;
    }

    // Without waiting: false when there is no room (the item is then left as it was).
    bool tryPush(T &&item) {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_ || cancelled_) return false;
        queue_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }

    // Without waiting: nullopt when nothing is there.
    std::optional<T> tryPop() {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || cancelled_) return std::nullopt;
        T item = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return item;
    }

    // The giver is done.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    // The taker stops: what is queued is dropped and further pushes fail.
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        queue_.clear();
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> queue_;
    size_t capacity_;
    bool closed_ = false;
    bool cancelled_ = false;
};

}  // namespace xar
