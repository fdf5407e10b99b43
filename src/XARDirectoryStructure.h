// The archive index: every entry under its volume path ("/" + its archive path), each also
// filed among the children of the directory that holds it. Built once, then only read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <xar/xar.h>

#include "XARDirectoryItem.h"

class XARDirectoryStructure {
public:
    // undated: the modification date of the root and of every entry that records none.
    static std::unique_ptr<XARDirectoryStructure> fromXAR(xar_t xar, std::optional<NSDate> undated = {});

    // Reads the archive's whole TOC in one pass; with no archive the index holds the root.
    explicit XARDirectoryStructure(xar_t xar, std::optional<NSDate> undated = {});
    XARDirectoryStructure() : XARDirectoryStructure(nullptr) {}
    XARDirectoryStructure(const XARDirectoryStructure &) = delete;
    XARDirectoryStructure &operator=(const XARDirectoryStructure &) = delete;

    // The entry stored under exactly this path (no normalisation), or nullptr. The entry
    // stays the index's. Safe from several threads at once.
    XARDirectoryItem *getItemAtPath(std::string_view path) const;

private:
    struct PathHash {
        using is_transparent = void;
        size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
    };
    using Contents = std::unordered_map<std::string, std::shared_ptr<XARDirectoryItem>, PathHash,
                                        std::equal_to<>>;

    void buildContentsTreeFromXAR(xar_t xar, std::optional<NSDate> undated);

    std::unique_ptr<Contents> contents_;
};
