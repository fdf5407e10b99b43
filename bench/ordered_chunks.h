// Chunks transformed on many threads and handed on in their order, with only a window of
// them in memory: what both the pbzx writer and its decoder do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// transform(i) runs on `threads` threads for every i below count; emit(i, bytes) runs on the
// calling thread for i = 0, 1, ... in order. An empty optional from transform stops the run
// (no later chunk is emitted); so does a false from emit. Returns whether every chunk went.
inline bool transformInOrder(std::size_t count, unsigned threads,
                             const std::function<std::optional<Bytes>(std::size_t)> &transform,
                             const std::function<bool(std::size_t, const Bytes &)> &emit) {
    const std::size_t window = 2 * std::size_t(threads);
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::size_t, std::optional<Bytes>> done;
    std::size_t next = 0, emitted = 0;
    bool stopped = false;

    auto work = [&] {
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return stopped || next >= count || next < emitted + window; });
            if (stopped || next >= count) return;
            std::size_t index = next++;
            guard.unlock();
            std::optional<Bytes> result = transform(index);
            guard.lock();
            done.emplace(index, std::move(result));
            changed.notify_all();
        }
    };
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);

    bool ok = true;
    while (emitted < count) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return done.count(emitted) != 0; });
        std::optional<Bytes> result = std::move(done.at(emitted));
        done.erase(emitted);
        guard.unlock();
        if (!result || !emit(emitted, *result)) {
            ok = false;
            break;
        }
        guard.lock();
        ++emitted;
        changed.notify_all();
    }
    {
        std::lock_guard guard(lock);
        stopped = true;
    }
    changed.notify_all();
    return ok;
}
