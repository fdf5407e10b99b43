#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace xar {

// Decodes standard base64, skipping white space; nullopt for anything else malformed.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace xar
