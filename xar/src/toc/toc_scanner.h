// Follows the element structure of the inflated TOC XML, fed in pieces, and cuts it into
// batches of entry boundaries and per-entry XML fragments for the TocBuilder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "toc/toc_batch.h"

namespace xar {

// The document is never held whole: a 100,000-entry TOC passes through a few hundred KiB
// of buffer. The scanner refuses DOCTYPEs and other declarations, nesting beyond
// kMaxDepth, mismatched tags, and text outside the root; the XML inside each fragment is
// checked by the builder's parser. It also refuses, as soon as it has read that far, what
// no real archive holds and what would cost memory out of all proportion to its XML.
class TocScanner {
public:
    static constexpr size_t kMaxDepth = 256;
    // One element of an entry or of <toc> with all it holds, one text, comment or other
    // markup: libxml2, libxar's parser, refuses a text this long unless told otherwise.
    static constexpr size_t kMaxElementBytes = 10'000'000;
    // An entry's <name> element as written, far more than a name of
    // TocBuilder::kMaxNameBytes needs in base64 or in character references.
    static constexpr size_t kMaxNameElementBytes = 16 * 1024;
    // Elements, attributes and CDATA sections the builder's parser gets in one fragment:
    // each costs it a node of some 64 bytes, from as few as 4 bytes of XML.
    static constexpr size_t kMaxFragmentNodes = 64 * 1024;
    using Deliver = std::function<bool(TocBatch &)>;  // false: stop scanning

    explicit TocScanner(Deliver deliver) : deliver_(std::move(deliver)) {}

    // false once the document is found to be bad (error() says why) or delivery was
    // refused (error() then empty).
    bool feed(std::string_view chunk);
    // After the last chunk: checks the document is complete and delivers what is left.
    bool finish();
    const std::string &error() const { return error_; }

private:
    enum class Kind : uint8_t { Xar, Toc, File, Other };
    struct Open {
        Kind kind;
        bool entryName;  // the <name> of an entry, read in pieces
        uint64_t start;  // stream offset of its start tag
        std::string name;
    };
    enum class Step { Done, NeedMore, Failed };

    // Where the search for the end of a markup that arrives in pieces stands.
    struct Pending {
        uint64_t at = UINT64_MAX;  // stream offset of the markup's '<'
        size_t searched = 0;       // bytes of it already searched, from its '<'
        bool quoted = false;       // a tag with quotes, read minding them
        char quote = 0;            // the quote open at searched
        size_t values = 0;         // quoted values seen: the tag's attributes
    };
    static constexpr size_t kBadTag = SIZE_MAX;

    Step scanOne();
    // The length of the markup at the start of markup, 0 while it is incomplete.
    size_t findEnd(std::string_view markup, size_t from, std::string_view terminator);
    size_t tagLength(std::string_view tag);  // kBadTag for a '<' inside the tag
    Step startTag(size_t begin, size_t end, size_t &next);
    // Reads a plain-text element of an entry whole, with its style attribute if it has
    // one (attributes is then the tag after the name); false to leave it to the builder.
    // Both take elements with simple names only.
    bool takeLeaf(size_t begin, size_t end, std::string_view name, std::string_view attributes,
                  bool empty, size_t &next);
    // Reads an element of an entry that holds nothing but such elements (<data>) whole;
    // false, with nothing taken, to leave it to the builder.
    bool takeContainer(size_t begin, size_t end, std::string_view name, size_t &next);
    Step endTag(size_t begin, size_t end);
    void cutSegment(size_t end);
    void addOp(TocBatch::Op::Kind kind);
    bool deliver();
    bool checkSizes();
    bool fail(std::string why);
    bool stop();  // delivery was refused: no error of the scanner's own

    Deliver deliver_;
    TocBatch batch_;
    std::string buf_;
    uint64_t discarded_ = 0;  // stream bytes dropped from the front of buf_
    size_t pos_ = 0;          // next byte to scan
    size_t segStart_ = 0;  // start of the pending fragment, while inside <toc>
    size_t fragmentNodes_ = 0;  // what the pending fragment costs the parser
    uint64_t textStart_ = 0;    // stream offset where the text being scanned began
    std::vector<Open> stack_;
    size_t depth_ = 0;  // live part of stack_, whose strings are reused
    bool started_ = false;  // past a leading byte order mark
    bool rootSeen_ = false;
    bool rootClosed_ = false;
    bool tocSeen_ = false;
    bool inToc_ = false;
    bool failed_ = false;
    Pending pending_;
    std::string error_;
};

}  // namespace xar
