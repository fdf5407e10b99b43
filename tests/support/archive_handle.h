// Opening test archives through the library's calls, closed when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <xar/xar.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace testing_xar {

// Owns the handle for the length of a test. A failed open leaves it null instead of throwing, so
// tests assert on the object before they use it.
class OpenArchive {
public:
    explicit OpenArchive(const std::string &path) : xar_(xar_open(path.c_str(), 0)) {}
    // Writes the bytes to a file first.
    OpenArchive(const TempDir &dir, const std::string &bytes) : OpenArchive(dir.write("a.xar", bytes)) {}
    ~OpenArchive() {
        if (xar_) xar_close(xar_);
    }
    // A copy would close the same handle a second time.
    OpenArchive(const OpenArchive &) = delete;
    OpenArchive &operator=(const OpenArchive &) = delete;

    xar_t get() const { return xar_; }
    explicit operator bool() const { return xar_ != nullptr; }

    std::vector<xar_file_t> entries() const {
        std::vector<xar_file_t> out;
        // Each call walks with an iterator of its own, so one walk does not disturb another.
        xar_iter_t iterator = xar_iter_new();
        for (xar_file_t f = xar_file_first(xar_, iterator); f; f = xar_file_next(iterator))
            out.push_back(f);
        xar_iter_free(iterator);
        return out;
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (xar_file_t f : entries()) out.push_back(pathOf(f));
        return out;
    }

    // The entry at this archive path, or nullptr.
    xar_file_t entry(const std::string &path) const {
        // Walks the entries on every lookup; if two share a path, the first is returned.
        for (xar_file_t f : entries())
            if (pathOf(f) == path) return f;
        return nullptr;
    }

    static std::string pathOf(xar_file_t entry) {
        // The path is a block the caller must free, so it is copied out first. A null path becomes
        // a visible marker, as a std::string cannot be built from null.
        char *path = xar_get_path(entry);
        std::string out = path ? path : "<null>";
        std::free(path);
        return out;
    }

    // The extracted bytes, or nullopt when the extraction fails.
    std::optional<std::string> extract(xar_file_t entry) const {
        char *buffer = nullptr;
        size_t size = 0;
        if (xar_extract_tobuffersz(xar_, entry, &buffer, &size) != 0) {
            EXPECT_EQ(buffer, nullptr) << "a failed extraction handed out a block";
            return std::nullopt;
        }
        // Built from the size, so zero bytes inside the contents survive.
        std::string out(buffer ? buffer : "", size);
        std::free(buffer);
        return out;
    }

private:
    xar_t xar_;
};

}  // namespace testing_xar
