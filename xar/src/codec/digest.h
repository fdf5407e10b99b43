// Message digests by the names XAR archives give them, over OpenSSL's libcrypto.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace xar {

class Digest {
public:
    // "sha1" (or "sha"), "md5", "sha224", "sha256", "sha384", "sha512", in any letter case.
    static std::optional<Digest> byName(std::string_view name);

    void update(std::span<const uint8_t> bytes);
    std::vector<uint8_t> finish();
    size_t size() const;
    const char *name() const { return name_; }

private:
    struct Free {
        void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
    };
    Digest(const EVP_MD *md, const char *name, EVP_MD_CTX *context)
        : md_(md), name_(name), context_(context) {}

    const EVP_MD *md_;
    const char *name_;
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// Whether hex names exactly these bytes (either letter case).
bool hexEquals(std::string_view hex, std::span<const uint8_t> bytes);

}  // namespace xar
