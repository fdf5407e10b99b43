// The delegate of a volume that shows each installer payload of its archive as a folder
// holding the payload's tree (a package's Payload and Scripts, a .xip's Content). Every
// path outside a payload is the archive's own view's (Pelto), which this one holds and
// forwards to.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unordered_map>

#include <UserFileSystem/GMUserFileSystem.h>

#include "payload_folder.h"
#include "pelto.h"

class ExpandedView : public GMUserFileSystemOperations {
public:
    // Finds the archive's payloads and indexes each (on this thread: the caller's opening
    // thread), logging each that stays a file; cancel, once set, makes that end soon, and
    // the volume's payload reads fail. archivePath names the archive in the log.
    ExpandedView(std::unique_ptr<Pelto> archive, const std::string &archivePath,
                 std::shared_ptr<std::atomic<bool>> cancel);
    ~ExpandedView() override;
    ExpandedView(const ExpandedView &) = delete;
    ExpandedView &operator=(const ExpandedView &) = delete;

    // Each payload that stays a file, and why, for the user: "Payload: it is an Apple Archive".
    const std::vector<std::string> &unreadablePayloads() const { return unreadable_; }

    const std::vector<std::string> *contentsOfDirectoryAtPath(std::string_view path,
                                                              std::optional<NSError> &error) override;
    const NSFileAttributes *attributesOfItemAtPath(std::string_view path, std::optional<NSError> &error) override;
    std::optional<NSData> contentsAtPath(std::string_view path) override;

    bool respondsToOpenFile() const override { return true; }
    // Walked file by file (tar, cp -a of an installer's tree): opens left to the kernel, and
    // files handed to it ahead of the walk.
    bool sharesOneOpenPerFile() const override { return true; }
    bool storesFilesAheadOfWalks() const override { return true; }
    bool openFileAtPath(std::string_view path, int mode, std::shared_ptr<GMUserData> &userData,
                        std::optional<NSError> &error) override;
    ssize_t readFileAtPath(std::string_view path, GMUserData *userData, char *buffer, size_t size, off_t offset,
                           std::optional<NSError> &error) override;
    void releaseFileAtPath(std::string_view path, GMUserData *userData) override;
    // A payload's files are read through readFileAtPath: their bytes lie in no file as they are.
    bool fileRangeForReadAtPath(std::string_view path, GMUserData *userData, size_t size, off_t offset,
                                GMFileRange &range, std::optional<NSError> &error) override;
    bool confirmFileRangeAtPath(std::string_view path, GMUserData *userData, std::optional<NSError> &error) override;
    void willUnmount() override;

    std::optional<std::string> destinationOfSymbolicLinkAtPath(std::string_view path,
                                                               std::optional<NSError> &error) override;
    bool respondsToExtendedAttributes() const override { return archive_->respondsToExtendedAttributes(); }
    const std::vector<std::string_view> *extendedAttributesOfItemAtPath(std::string_view path,
                                                                        std::optional<NSError> &error) override;
    std::optional<NSData> valueOfExtendedAttribute(std::string_view name, std::string_view path, uint64_t position,
                                                   const GMRequest &request, std::optional<NSError> &error) override;

private:
    struct PathHash {
        using is_transparent = void;
        size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
    };
    // The payload folder the volume path lies in, with the path inside it ("" for the folder
    // itself); nullptr for a path of the archive's own view.
    PayloadFolder *folderOf(std::string_view path, std::string_view &inner) const;
    bool archiveUnchanged() const { return xar_archive_changed(archive_->archive()) == 0; }

    // Declared in the order they may go: payloads first, then what they read, the archive last.
    std::unique_ptr<Pelto> archive_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::unique_ptr<LinkSetNumbers> linkSets_;
    std::vector<std::unique_ptr<xar::ByteSource>> sources_;
    std::unordered_map<std::string, std::unique_ptr<PayloadFolder>, PathHash, std::equal_to<>> folders_;
    std::vector<std::string> unreadable_;
};
