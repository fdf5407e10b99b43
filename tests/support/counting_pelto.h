// The delegate, counting the whole extractions that reads of small entries make: they
// come through contentsAtPath.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>

#include "pelto.h"

namespace testing_xar {

class CountingPelto : public Pelto {
public:
    using Pelto::Pelto;
    std::optional<NSData> contentsAtPath(std::string_view path) override {
        ++extractions;
        return Pelto::contentsAtPath(path);
    }
    std::atomic<int> extractions = 0;
};

}  // namespace testing_xar
