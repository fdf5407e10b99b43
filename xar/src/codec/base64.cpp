/*
 * Turns base64 text into bytes, collecting four 6-bit values at a time and writing three bytes for
 * each full group. Padding at the end may be left out, and a short last group is then shifted into
 * place just as a padded one is.
 */
#include "codec/base64.h"

#include <cstdint>

namespace xar {

namespace {
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;    // sextets in the current quantum
    int padding = 0;  // '=' seen; only more padding and white space may follow
    for (char c : text) {
        if (isSpace(c)) continue;
        if (c == '=') {
            // One sextet is less than a byte, so padding cannot come before a group's third place.
            // The count returns to 0 after the fourth, so surplus padding fails here too.
            if (count < 2) return std::nullopt;
            ++padding;
            if (++count == 4) count = 0;
            continue;
        }
        const int value = sextet(c);
        if (value < 0 || padding) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (padding) {
        // A count other than 0 means that the padding stopped short, as in "TQ=".
        if (count != 0 || padding > 2) return std::nullopt;
        // The quantum before the padding held 4 - padding sextets.
        const int kept = 4 - padding;
        // Moves the sextets to where a full group would have them: "TQ==" holds 19 and 16, so bits
        // is 1232, shifted by 12, and its top byte is 77, the letter M.
        bits <<= 6 * padding;
        out.push_back(static_cast<char>(bits >> 16));
        if (kept == 3) out.push_back(static_cast<char>(bits >> 8));
        return out;
    }
    if (count == 1) return std::nullopt;
    if (count >= 2) {
        bits <<= 6 * (4 - count);
        out.push_back(static_cast<char>(bits >> 16));
        if (count == 3) out.push_back(static_cast<char>(bits >> 8));
    }
    return out;
}

}  // namespace xar
