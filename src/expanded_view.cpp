#include "expanded_view.h"

ExpandedView::ExpandedView(std::unique_ptr<Pelto> archive, std::shared_ptr<std::atomic<bool>> cancel)
    : archive_(std::move(archive)), cancel_(std::move(cancel)) {}

ExpandedView::~ExpandedView() = default;

std::vector<std::string> ExpandedView::unreadablePayloads() const { return {}; }

const std::vector<std::string> *ExpandedView::contentsOfDirectoryAtPath(std::string_view path,
                                                                        std::optional<NSError> &error) {
    return archive_->contentsOfDirectoryAtPath(path, error);
}

const NSFileAttributes *ExpandedView::attributesOfItemAtPath(std::string_view path, std::optional<NSError> &error) {
    return archive_->attributesOfItemAtPath(path, error);
}

std::optional<NSData> ExpandedView::contentsAtPath(std::string_view path) { return archive_->contentsAtPath(path); }

bool ExpandedView::openFileAtPath(std::string_view path, int mode, std::shared_ptr<GMUserData> &userData,
                                  std::optional<NSError> &error) {
    return archive_->openFileAtPath(path, mode, userData, error);
}

ssize_t ExpandedView::readFileAtPath(std::string_view path, GMUserData *userData, char *buffer, size_t size,
                                     off_t offset, std::optional<NSError> &error) {
    return archive_->readFileAtPath(path, userData, buffer, size, offset, error);
}

void ExpandedView::releaseFileAtPath(std::string_view path, GMUserData *userData) {
    archive_->releaseFileAtPath(path, userData);
}

bool ExpandedView::fileRangeForReadAtPath(std::string_view path, GMUserData *userData, size_t size, off_t offset,
                                          GMFileRange &range, std::optional<NSError> &error) {
    return archive_->fileRangeForReadAtPath(path, userData, size, offset, range, error);
}

bool ExpandedView::confirmFileRangeAtPath(std::string_view path, GMUserData *userData,
                                          std::optional<NSError> &error) {
    return archive_->confirmFileRangeAtPath(path, userData, error);
}

void ExpandedView::willUnmount() {
    cancel_->store(true);
    archive_->willUnmount();
}

std::optional<std::string> ExpandedView::destinationOfSymbolicLinkAtPath(std::string_view path,
                                                                         std::optional<NSError> &error) {
    return archive_->destinationOfSymbolicLinkAtPath(path, error);
}

const std::vector<std::string_view> *ExpandedView::extendedAttributesOfItemAtPath(std::string_view path,
                                                                                  std::optional<NSError> &error) {
    return archive_->extendedAttributesOfItemAtPath(path, error);
}

std::optional<NSData> ExpandedView::valueOfExtendedAttribute(std::string_view name, std::string_view path,
                                                             uint64_t position, const GMRequest &request,
                                                             std::optional<NSError> &error) {
    return archive_->valueOfExtendedAttribute(name, path, position, request, error);
}
