/*
 * Hashes bytes with an OpenSSL digest picked by name, and compares binary digests with hex text.
 * byName() returns a Digest whose context is already initialised, so update() can follow at once,
 * as often as needed, before finish() closes the run.
 */
#include "codec/digest.h"

#include <strings.h>

namespace xar {

std::optional<Digest> Digest::byName(std::string_view name) {
    struct Known {
        const char *name;
        const EVP_MD *(*md)();
    };
    static const Known kKnown[] = {{"sha1", EVP_sha1},     {"sha", EVP_sha1},
                                   {"md5", EVP_md5},       {"sha224", EVP_sha224},
                                   {"sha256", EVP_sha256}, {"sha384", EVP_sha384},
                                   {"sha512", EVP_sha512}};
    for (const Known &known : kKnown) {
        // The view need not end in a null, so the lengths are compared first; without that,
        // "sha25" would match "sha256" as a prefix.
        if (name.size() != std::string_view(known.name).size() ||
            strncasecmp(name.data(), known.name, name.size()) != 0)
            continue;
        const EVP_MD *md = known.md();
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        if (!md || !context || EVP_DigestInit_ex(context, md, nullptr) != 1) {
            // No Digest owns the context yet, so it is freed here; freeing null does nothing.
            EVP_MD_CTX_free(context);
            return std::nullopt;
        }
        return Digest(md, known.md == EVP_sha1 ? "sha1" : known.name, context);
    }
    return std::nullopt;
}

void Digest::update(std::span<const uint8_t> bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::vector<uint8_t> Digest::finish() {
    // Room for the largest digest, cut below to the length written, 20 bytes for sha1. The
    // finalised context takes no more updates.
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), out.data(), &length);
    out.resize(length);
    return out;
}

size_t Digest::size() const { return static_cast<size_t>(EVP_MD_get_size(md_)); }

bool hexEquals(std::string_view hex, std::span<const uint8_t> bytes) {
    if (hex.size() != bytes.size() * 2) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
        // "3f" gives 3 << 4 | 15 = 63; a character that is no hex digit gives -1 and fails before
        // the shift.
        if (high < 0 || low < 0 || ((high << 4) | low) != bytes[i]) return false;
    }
    return true;
}

}  // namespace xar
