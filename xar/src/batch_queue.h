// A bounded hand-over of TOC batches from the scanning thread to the building one.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "toc_batch.h"

namespace xar {

class BatchQueue {
public:
    explicit BatchQueue(size_t capacity) : capacity_(capacity) {}

    // Waits for room; false once the consumer has cancelled.
    bool push(TocBatch &&batch) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < capacity_ || cancelled_; });
        if (cancelled_) return false;
        queue_.push_back(std::move(batch));
        changed_.notify_all();
        return true;
    }

    // Waits for a batch; nullopt once the producer has closed and all is taken.
    std::optional<TocBatch> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        TocBatch batch = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return batch;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        queue_.clear();
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TocBatch> queue_;
    size_t capacity_;
    bool closed_ = false;
    bool cancelled_ = false;
};

}  // namespace xar
