// Drops files' pages from the kernel's cache, on a thread of its own, once a read of them
// has failed for good: otherwise every descriptor would go on reading what was cached
// before, without an error. Never on a serving thread: the kernel waits for the pages of
// other reads of the file in flight, and those wait for a serving thread to answer them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fuse_lowlevel.h>

class PageInvalidator {
public:
    PageInvalidator() = default;
    ~PageInvalidator() { stop(); }
    PageInvalidator(const PageInvalidator &) = delete;
    PageInvalidator &operator=(const PageInvalidator &) = delete;

    // The session whose kernel caches the pages; before the first drop.
    void serve(fuse_session *session);
    // Asks for the inode's pages to go, soon; the thread is made at the first ask. Nothing
    // once stopTaking() has been called.
    void drop(fuse_ino_t ino) noexcept;
    // Reads that fail from now on fail because the volume goes: their pages may stay.
    void stopTaking();
    // Waits for a drop in progress and ends the thread; the ones still waiting are left.
    // While the session is still served, so that the reads a drop waits for are answered,
    // and before it is destroyed.
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    fuse_session *session_ = nullptr;
    std::vector<fuse_ino_t> waiting_;
    bool stopping_ = false;
    std::thread thread_;  // made by the first drop; joined by stop() alone
    std::mutex joining_;  // a second stop() returns only once the thread is gone
};
