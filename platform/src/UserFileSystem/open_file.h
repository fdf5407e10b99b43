// One open file as the host keeps it between the kernel's requests.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <Foundation/NSData.h>
#include <UserFileSystem/GMUserFileSystem.h>

// For a delegate with per-open reads, its user data; otherwise its contents, fetched once
// when first read, serve every read of the open.
struct OpenFile {
    std::string path;
    std::shared_ptr<GMUserData> userData;
    std::once_flag fetched;
    std::shared_ptr<const NSData> contents;
};
