// The zlib inflate on ISA-L: whole streams in any slicing of input and output, the end of
// the stream checked exactly, and saved states that resume to the same bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "codec/inflater.h"

using xar::Inflater;

namespace {

std::string deflated(const std::string &bytes, int level) {
    uLongf length = compressBound(bytes.size());
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &length,
              reinterpret_cast<const Bytef *>(bytes.data()), bytes.size(), level);
    out.resize(length);
    return out;
}

// Text, incompressible noise (stored blocks), long runs and a mix of the three.
const std::vector<std::pair<const char *, std::string>> &samples() {
    static const auto made = [] {
        std::mt19937 random(3);
        std::string text, noise(2 << 20, '\0'), runs(2 << 20, 'x'), mixed;
        while (text.size() < (2 << 20)) text += "a line of text, " + std::to_string(random() % 1000) + "\n";
        for (char &c : noise) c = static_cast<char>(random());
        for (size_t i = 0; mixed.size() < (2u << 20); ++i)
            mixed += i % 3 == 0 ? noise.substr(i * 4096 % noise.size(), 4096) : text.substr(i * 4096 % text.size(), 4096);
        return std::vector<std::pair<const char *, std::string>>{
            {"text", text}, {"noise", noise}, {"runs", runs}, {"mixed", mixed}};
    }();
    return made;
}

struct Decoded {
    std::string out;
    Inflater::Status status = Inflater::Status::Ok;
};

// Feeds the stream in slices of in bytes and out bytes; calls visit(decoded so far, input
// taken) after every call.
template <typename Visit>
Decoded inflateSliced(Inflater &inflater, const std::string &stream, size_t from, size_t inSlice,
                      size_t outSlice, Visit visit) {
    Decoded result;
    std::vector<uint8_t> window(outSlice);
    size_t taken = from;
    while (true) {
        std::span<const uint8_t> in(reinterpret_cast<const uint8_t *>(stream.data()) + taken,
                                    std::min(inSlice, stream.size() - taken));
        const size_t inBefore = in.size();
        std::span<uint8_t> out(window);
        // Whatever was handed out before is gone: the decoder must keep its own history.
        std::fill(window.begin(), window.end(), uint8_t{0xA5});
        result.status = inflater.inflate(in, out);
        result.out.append(reinterpret_cast<char *>(window.data()), window.size() - out.size());
        taken += inBefore - in.size();
        visit(result.out.size(), taken);
        // Input after the end goes in too: it must turn the end into an error.
        if (result.status == Inflater::Status::End && taken < stream.size()) continue;
        if (result.status != Inflater::Status::Ok) return result;
        if (inBefore == 0 && out.size() == window.size()) return result;  // stalled
    }
}

}  // namespace

TEST(Inflater, DecodesInAnySlicing) {
    for (const auto &[name, bytes] : samples()) {
        for (int level : {0, 1, 6, 9}) {
            const std::string stream = deflated(bytes, level);
            for (const auto &[inSlice, outSlice] : std::vector<std::pair<size_t, size_t>>{
                     {1 << 20, 1 << 20}, {7, 100000}, {65536, 13}, {300000, 40000}}) {
                if ((inSlice < 64 || outSlice < 64) && level != 6) continue;  // slow, and once is enough
                Inflater inflater;
                const Decoded d = inflateSliced(inflater, stream, 0, inSlice, outSlice, [](size_t, size_t) {});
                EXPECT_EQ(d.status, Inflater::Status::End) << name << " level " << level << " " << inSlice;
                EXPECT_TRUE(d.out == bytes) << name << " level " << level << " " << inSlice << "/" << outSlice;
            }
        }
    }
}

TEST(Inflater, ResumesFromAStateSavedAfterAnyCall) {
    for (const auto &[name, bytes] : samples()) {
        const std::string stream = deflated(bytes, 6);
        struct Saved {
            Inflater::Snapshot snapshot;
            size_t out, in;
        };
        std::vector<Saved> saved;
        Inflater first;
        // Output slices that end mid-match leave decoded bytes pending inside the decoder:
        // those states must resume too.
        const Decoded whole = inflateSliced(first, stream, 0, 50000, 70001, [&](size_t out, size_t in) {
            if (auto snapshot = first.save()) saved.push_back({std::move(*snapshot), out, in});
        });
        ASSERT_EQ(whole.status, Inflater::Status::End);
        ASSERT_TRUE(whole.out == bytes);
        ASSERT_GT(saved.size(), 20u) << name;
        for (const Saved &s : saved) {
            Inflater resumed;
            resumed.restore(s.snapshot);
            const Decoded rest = inflateSliced(resumed, stream, s.in, 1 << 20, 1 << 20, [](size_t, size_t) {});
            ASSERT_EQ(rest.status, Inflater::Status::End) << name << " from " << s.out;
            ASSERT_TRUE(rest.out == bytes.substr(s.out)) << name << " from " << s.out;
        }
        // A snapshot is the decoder's state and the last 32 KiB, not its whole staging buffer.
        EXPECT_LT(saved.back().snapshot.bytes.size(), 64u * 1024) << name;
    }
}

TEST(Inflater, ChecksTheEndOfTheStream) {
    const std::string bytes = samples()[0].second.substr(0, 20000);
    const std::string stream = deflated(bytes, 6);
    std::string badSum = stream;
    badSum.back() = static_cast<char>(badSum.back() ^ 1);
    std::string badHeader = stream;
    badHeader[1] = static_cast<char>(badHeader[1] ^ 1);
    struct Case {
        const char *what;
        std::string stream;
        Inflater::Status status;
    };
    const Case cases[] = {
        {"a whole stream", stream, Inflater::Status::End},
        {"a wrong Adler-32", badSum, Inflater::Status::Error},
        {"a wrong header check", badHeader, Inflater::Status::Error},
        {"one byte after the end", stream + "x", Inflater::Status::Error},
        {"many bytes after the end", stream + std::string(1000, 'x'), Inflater::Status::Error},
        {"raw gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + stream.substr(2), Inflater::Status::Error},
    };
    for (const Case &c : cases) {
        for (size_t inSlice : {size_t{1}, size_t{4096}, c.stream.size()}) {
            Inflater inflater;
            const Decoded d = inflateSliced(inflater, c.stream, 0, inSlice, 1 << 20, [](size_t, size_t) {});
            EXPECT_EQ(d.status, c.status) << c.what << ", input in slices of " << inSlice;
        }
    }
    // Cut short: no end, and no error either until the caller says there is no more.
    Inflater inflater;
    const Decoded cut = inflateSliced(inflater, stream.substr(0, stream.size() - 3), 0, 4096, 1 << 20,
                                      [](size_t, size_t) {});
    EXPECT_EQ(cut.status, Inflater::Status::Ok);
}
