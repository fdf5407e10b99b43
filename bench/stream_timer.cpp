// Times a payload's decoded stream (payload/src/decoded_stream.h) alone, without the tree.
//   pelto-stream-timer pass FILE WRAPPING [THREADS] [TABLE]   the indexing pass, its sink
//                                                         taking the bytes and dropping them;
//                                                         with the whole file's sha1 checked;
//                                                         TABLE: where the chunk table goes
//   pelto-stream-timer first FILE TABLE COUNT             COUNT small reads, each on a
//                                                         freshly loaded stream: the slowest
//                                                         and the median
//   pelto-stream-timer forward FILE TABLE [READ_KIB]      the whole stream read front to back
//                                                         (a tar of the volume)
//   pelto-stream-timer cat FILE TABLE                     the same, written to stdout (to
//                                                         compare with what it decodes from)
// WRAPPING: raw, gzip, zlib or pbzx. Prints one line: "<seconds> <bytes> <peak RSS in KiB>"
// (first: "<slowest> <median> <peak RSS in KiB>").
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/byte_source.h"
#include "codec/digest.h"
#include "decoded_stream.h"

namespace {

// A whole file as a source. Its size is taken once, at construction, and a path that does not open
// ends the program, so the modes below need no check of their own.
class FileSource final : public xar::ByteSource {
public:
    explicit FileSource(const char *path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) die(std::string("cannot open ") + path);
        // Seeking to the end moves the descriptor's position, which does no harm because readAt
        // gives pread an explicit offset each time.
        size_ = static_cast<uint64_t>(lseek(fd_, 0, SEEK_END));
    }
    ~FileSource() override { close(fd_); }
    // Fills the whole span or fails: short reads are continued, and reaching the end of the file
    // first answers false. Callers therefore cut the last piece to size themselves, as sha1Of
    // does.
    bool readAt(uint64_t offset, std::span<uint8_t> bytes) const override {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    uint64_t size() const { return size_; }
    // Being noreturn, it can end a function that still owes a value, as in wrappingNamed.
    // std::exit does not unwind the stack, so destructors of the callers' locals do not run.
    [[noreturn]] static void die(const std::string &why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(1);
    }

private:
    int fd_;
    uint64_t size_ = 0;
};

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB, the unit the output line promises.
    return usage.ru_maxrss;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<uint8_t> readWhole(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

unsigned threadsOr(const char *arg) {
    // strtoul answers 0 for text that is not a number, so "0" and "abc" both end up as every core.
    const unsigned n = arg ? static_cast<unsigned>(std::strtoul(arg, nullptr, 10)) : 0;
    return n ? n : std::thread::hardware_concurrency();
}

payload::Wrapping wrappingNamed(const std::string &name) {
    if (name == "raw") return payload::Wrapping::Raw;
    if (name == "gzip") return payload::Wrapping::Gzip;
    if (name == "zlib") return payload::Wrapping::Zlib;
    if (name == "pbzx") return payload::Wrapping::Pbzx;
    FileSource::die("unknown wrapping " + name);
}

std::string sha1Of(const FileSource &source) {
    std::optional<xar::Digest> digest = xar::Digest::byName("sha1");
    std::vector<uint8_t> piece(8u << 20);
    // Hashes in pieces of 8 MiB so that memory stays flat whatever the file's size; a 20 MiB file
    // goes in as 8, 8 and 4.
    for (uint64_t at = 0; at < source.size(); at += piece.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), source.size() - at));
        if (!source.readAt(at, {piece.data(), n})) FileSource::die("cannot read the input");
        digest->update({piece.data(), n});
    }
    std::string hex;
    for (uint8_t b : digest->finish()) {
        // Two hex digits and the terminating NUL; the zero padding matters, as byte 10 must become
        // "0a" for the text to compare as a digest.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

int pass(const char *path, const std::string &wrapping, unsigned threads, const char *tablePath) {
    const FileSource source(path);
    // The expected sha1 is worked out here, before the clock starts, so only the pass's own check
    // is timed. Doing so reads the whole file, which usually leaves it in the page cache for the
    // pass.
    payload::DecodedStream::PassOptions options{"sha1", sha1Of(source), threads, nullptr};
    uint64_t total = 0;
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    auto stream = payload::DecodedStream::index(
        source, source.size(), wrappingNamed(wrapping), options,
        [&](std::span<const uint8_t> bytes) {
            // Only counts the decoded bytes; the total is what the output line reports.
            total += bytes.size();
            return true;
        },
        why);
    // Taken before the table is serialized and written, so that neither counts as part of the
    // pass.
    const double seconds = secondsSince(start);
    if (!stream) FileSource::die("the pass failed: " + why);
    if (tablePath) {
        const std::vector<uint8_t> table = stream->serialize();
        std::ofstream(tablePath, std::ios::binary).write(reinterpret_cast<const char *>(table.data()),
                                                         static_cast<std::streamsize>(table.size()));
    }
    std::printf("%.3f %llu %ld\n", seconds, static_cast<unsigned long long>(total), peakKiB());
    return 0;
}

std::unique_ptr<payload::DecodedStream> loadOrDie(const FileSource &source, const std::vector<uint8_t> &table) {
    auto stream = payload::DecodedStream::load(source, source.size(), table);
    if (!stream) FileSource::die("the table does not load");
    return stream;
}

int first(const char *path, const char *tablePath, unsigned count) {
    const FileSource source(path);
    const std::vector<uint8_t> table = readWhole(tablePath);
    std::vector<double> times;
    // The fixed seed makes runs comparable: the same COUNT on a stream of the same decoded size
    // reads the same offsets.
    std::mt19937_64 random(1);
    std::vector<uint8_t> buffer(4096);
    for (unsigned i = 0; i < count; ++i) {
        // A new stream for each read, so nothing decoded for an earlier one can speed up the next.
        // Loading it stays outside the timed part.
        auto stream = loadOrDie(source, table);
        const uint64_t offset = random() % stream->decodedSize();
        std::string why;
        const auto start = std::chrono::steady_clock::now();
        // Only a negative answer is a failure; an offset close to the end may give fewer than 4096
        // bytes.
        if (stream->read(offset, buffer, why) < 0) FileSource::die("a read failed: " + why);
        times.push_back(secondsSince(start));
    }
    std::sort(times.begin(), times.end());
    // After sorting, the slowest is last and the median is the middle one, or the upper of the two
    // middle ones: of 4 times, index 2, the third.
    std::printf("%.4f %.4f %ld\n", times.back(), times[times.size() / 2], peakKiB());
    return 0;
}

// Serves both forward and cat, which differ only in write.
int forward(const char *path, const char *tablePath, size_t readKiB, bool write) {
    const FileSource source(path);
    auto stream = loadOrDie(source, readWhole(tablePath));
    std::vector<uint8_t> buffer(readKiB << 10);
    uint64_t total = 0;
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    // total is both the count so far and the next offset to read. The loop ends on 0 and on a
    // negative answer alike, so the comparison with decodedSize() below is what tells a finished
    // stream from a failed read.
    for (int64_t n; (n = stream->read(total, buffer, why)) > 0;) {
        if (write && std::fwrite(buffer.data(), 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n))
            FileSource::die("cannot write the stream out");
        total += static_cast<uint64_t>(n);
    }
    const double seconds = secondsSince(start);
    if (total != stream->decodedSize()) FileSource::die("the read stopped short: " + why);
    // With write set, stdout carries the stream itself, so the timing line is left out to keep it
    // from being appended to the data.
    if (!write) std::printf("%.3f %llu %ld\n", seconds, static_cast<unsigned long long>(total), peakKiB());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Gives nullptr for an argument that was not passed, which marks the optional ones as absent.
    auto arg = [&](int i) -> const char * { return argc > i ? argv[i] : nullptr; };
    // The arguments are positional, so TABLE needs a THREADS before it; 0 there picks every core.
    // With no THREADS, a plain 0 goes to the pass options instead.
    if (mode == "pass" && argc >= 4) return pass(argv[2], argv[3], arg(4) ? threadsOr(arg(4)) : 0, arg(5));
    if (mode == "first" && argc >= 5) return first(argv[2], argv[3], static_cast<unsigned>(std::atoi(argv[4])));
    if (mode == "forward" && argc >= 4)
        return forward(argv[2], argv[3], arg(4) ? std::strtoul(argv[4], nullptr, 10) : 1024, false);
    if (mode == "cat" && argc >= 4) return forward(argv[2], argv[3], 1024, true);
    // Reached by an unknown mode and by a known one with too few arguments.
    std::fprintf(stderr,
                 "usage: %s pass FILE WRAPPING [THREADS] [TABLE] | first FILE TABLE COUNT | forward FILE TABLE [READ_KIB] | cat FILE TABLE\n",
                 argv[0]);
    return 2;
}
