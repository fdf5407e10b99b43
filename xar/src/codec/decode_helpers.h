// Places for threads that decode ahead of a reader (bzip2 blocks, each independent of the
// others), handed out by whoever bounds the process's threads (access/reader_budget.h).
#pragma once

namespace xar {

class DecodeHelpers {
public:
    // Whether one more helper thread may run now; each place taken is given back.
    virtual bool take() = 0;
    virtual void give() = 0;

protected:
    ~DecodeHelpers() = default;
};

}  // namespace xar
