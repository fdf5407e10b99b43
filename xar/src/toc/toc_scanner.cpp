#include "toc/toc_scanner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "toc/byte_scan.h"

namespace xar {

namespace {

// Character classes, looked up in one table: the scanner's loops run over every byte.
enum CharClass : uint8_t {
    kSpace = 1,         // XML white space
    kNameEnd = 2,       // ends a tag's name
    kTagSpecial = 4,    // needs the careful tag scan: quotes, or a stray '<'
    kSimpleName = 8,    // may stand in a name the scanner reads itself
    kLetter = 16,       // may lead such a name
};

constexpr std::array<uint8_t, 256> kClasses = [] {
    std::array<uint8_t, 256> classes{};
    for (unsigned char c : std::string_view(" \t\n\r")) classes[c] = kSpace | kNameEnd;
    classes['/'] |= kNameEnd;
    for (unsigned char c : std::string_view("\"'<")) classes[c] |= kTagSpecial;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kSimpleName | kLetter;
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kSimpleName | kLetter;
    for (int c = '0'; c <= '9'; ++c) classes[c] |= kSimpleName;
    for (unsigned char c : std::string_view("_-.")) classes[c] |= kSimpleName;
    return classes;
}();

// Whether any byte of text (or, with all, every byte) is of the class.
bool anyOf(std::string_view text, uint8_t mask) {
    for (char c : text)
        if (kClasses[static_cast<unsigned char>(c)] & mask) return true;
    return false;
}
bool allOf(std::string_view text, uint8_t mask) {
    for (char c : text)
        if (!(kClasses[static_cast<unsigned char>(c)] & mask)) return false;
    return true;
}
bool allSpace(std::string_view text) { return allOf(text, kSpace); }

// Where a tag's name ends: at white space, '/' or the end of the tag; and, in the same
// pass, whether it is a name the scanner reads itself: letters, digits, _ - ., led by a letter.
size_t nameLength(std::string_view tag, bool *simple = nullptr) {
    size_t n = 0;
    uint8_t all = kSimpleName;
    for (uint8_t cls; n < tag.size() && !((cls = kClasses[static_cast<unsigned char>(tag[n])]) & kNameEnd); ++n)
        all &= cls;
    if (simple) *simple = n > 0 && (all & kSimpleName) && (kClasses[static_cast<unsigned char>(tag[0])] & kLetter);
    return n;
}

// The raw value (references not decoded) of the named attribute in a tag's attribute text;
// nothing when it is not there or the text is malformed before it.
std::optional<std::string_view> attributeValue(std::string_view attributes, std::string_view wanted) {
    size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < attributes.size() && (kClasses[static_cast<unsigned char>(attributes[i])] & kSpace)) ++i;
    };
    while (true) {
        skipBlanks();
        const size_t nameStart = i;
        while (i < attributes.size() && attributes[i] != '=' &&
               !(kClasses[static_cast<unsigned char>(attributes[i])] & kSpace))
            ++i;
        const std::string_view name = attributes.substr(nameStart, i - nameStart);
        skipBlanks();
        if (name.empty() || i == attributes.size() || attributes[i] != '=') return std::nullopt;
        ++i;
        skipBlanks();
        if (i == attributes.size() || (attributes[i] != '"' && attributes[i] != '\'')) return std::nullopt;
        const char quote = attributes[i++];
        const size_t close = attributes.find(quote, i);
        if (close == std::string_view::npos) return std::nullopt;
        if (name == wanted) return attributes.substr(i, close - i);
        i = close + 1;
    }
}

constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kBatchOps = 64 * 1024;
// A fragment this long is cut after the next element of the entry's that ends, so that
// it holds little more than one element.
constexpr size_t kFragmentCut = 64 * 1024;

}  // namespace

bool TocScanner::stop() {
    failed_ = true;
    return false;
}

bool TocScanner::fail(std::string why) {
    if (!failed_) error_ = std::move(why);
    failed_ = true;
    return false;
}

bool TocScanner::deliver() {
    batch_.through = discarded_ + pos_;
    if (!deliver_(batch_)) return stop();
    batch_.clear();
    return true;
}

bool TocScanner::feed(std::string_view chunk) {
    if (failed_) return false;
    buf_.append(chunk);
    Step step;
    while ((step = scanOne()) == Step::Done) {
        textStart_ = discarded_ + pos_;
        if ((batch_.bytes.size() >= kBatchBytes || batch_.ops.size() >= kBatchOps) && !deliver()) return false;
    }
    if (step == Step::Failed) return false;
    // Keep only what is still pending: the fragment being cut and any incomplete markup.
    const size_t keep = inToc_ ? std::min(segStart_, pos_) : pos_;
    buf_.erase(0, keep);
    discarded_ += keep;
    pos_ -= keep;
    segStart_ = segStart_ >= keep ? segStart_ - keep : 0;
    return checkSizes();
}

// What is pending grows piece by piece; each limit is checked as soon as it is passed.
bool TocScanner::checkSizes() {
    // What is kept is one element of an entry's (after at most kFragmentCut of others) or
    // one markup still incomplete.
    if (buf_.size() > kMaxElementBytes + kFragmentCut)
        return fail("an element of the TOC is larger than 10,000,000 bytes");
    if (discarded_ + pos_ - textStart_ > kMaxElementBytes)
        return fail("a text of the TOC is longer than 10,000,000 bytes");
    if (depth_ && stack_[depth_ - 1].entryName &&
        discarded_ + buf_.size() - stack_[depth_ - 1].start > kMaxNameElementBytes)
        return fail("an entry's name is longer than 1024 bytes");
    return true;
}

bool TocScanner::finish() {
    if (failed_) return false;
    if (!rootSeen_) return fail("the TOC holds no XML document");
    if (!rootClosed_ || pos_ != buf_.size()) return fail("the TOC's XML is truncated");
    if (!tocSeen_) return fail("the XML holds no <toc>");
    return batch_.empty() || deliver();
}

TocScanner::Step TocScanner::scanOne() {
    if (!started_) {
        // A byte order mark may lead the document, and may arrive in pieces.
        constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
        const std::string_view head(buf_.data(), std::min<size_t>(buf_.size(), 3));
        if (head.size() < 3 && kByteOrderMark.starts_with(head)) return Step::NeedMore;
        if (head == kByteOrderMark) pos_ = 3;
        started_ = true;
    }
    const char *data = buf_.data();
    const size_t size = buf_.size();
    const size_t lt = scanTo<'<'>(data, pos_, size).at;
    const bool found = lt < size;
    if (depth_ == 0 && !allSpace({data + pos_, lt - pos_}))
        return fail("text outside the XML root element"), Step::Failed;
    pos_ = lt;
    if (!found) return Step::NeedMore;

    // A markup that arrives in pieces is searched on from where the last piece ended, so
    // that one huge comment or tag costs linear time.
    if (discarded_ + lt != pending_.at) pending_ = {discarded_ + lt};
    const std::string_view rest(data + lt, size - lt);
    if (rest.size() < 2) return Step::NeedMore;
    size_t length = 0;  // of the whole markup, 0 while incomplete
    if (rest[1] == '?') {
        length = findEnd(rest, 2, "?>");
    } else if (rest[1] == '!') {
        constexpr std::string_view kComment = "<!--", kCdata = "<![CDATA[";
        if (rest.substr(0, 4) == kComment) {
            length = findEnd(rest, 4, "-->");
        } else if (rest.substr(0, 9) == kCdata) {
            if (depth_ == 0) return fail("CDATA outside the XML root element"), Step::Failed;
            length = findEnd(rest, 9, "]]>");
            if (length && inToc_ && ++fragmentNodes_ > kMaxFragmentNodes)
                return fail("an entry with too many elements"), Step::Failed;
        } else if (kComment.starts_with(rest) || kCdata.starts_with(rest)) {
            return Step::NeedMore;
        } else {
            return fail("the TOC holds a DOCTYPE or other declaration"), Step::Failed;
        }
    } else {
        length = tagLength(rest);
        if (length == kBadTag) return fail("'<' inside a tag"), Step::Failed;
        if (length == 0) return Step::NeedMore;
        size_t next = lt + length;
        const Step step = rest[1] == '/' ? endTag(lt, next) : startTag(lt, next, next);
        if (step != Step::Done) return step;
        pos_ = next;
        return Step::Done;
    }
    if (length == 0) return Step::NeedMore;
    pos_ = lt + length;
    return Step::Done;
}

size_t TocScanner::findEnd(std::string_view markup, size_t from, std::string_view terminator) {
    from = std::max(from, pending_.searched);
    const size_t at = markup.find(terminator, from);
    if (at != std::string_view::npos) return at + terminator.size();
    // The terminator may begin in the bytes already here.
    pending_.searched = std::max(from, markup.size() - std::min(markup.size(), terminator.size() - 1));
    return 0;
}

size_t TocScanner::tagLength(std::string_view tag) {
    // A tag ends at the first '>' outside quotes; most tags hold no quotes at all.
    size_t i = std::max<size_t>(1, pending_.searched);
    if (!pending_.quoted) {
        // One pass finds the '>' and notes whether a quote or '<' came before it.
        const auto [end, special] = scanTo<'>', '"', '\'', '<'>(tag.data(), i, tag.size());
        if (end == tag.size()) {
            pending_.searched = tag.size();
            return 0;
        }
        // Bytes searched in an earlier piece were not classed here: read those again too.
        if (!special && (i == 1 || !anyOf(tag.substr(1, i - 1), kTagSpecial))) return end + 1;
        pending_.quoted = true;  // read it again, minding the quotes
        i = 1;
    }
    char quote = pending_.quote;
    for (; i < tag.size(); ++i) {
        const char c = tag[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
            ++pending_.values;
        } else if (c == '>') {
            return i + 1;
        } else if (c == '<') {
            return kBadTag;
        }
    }
    pending_.searched = tag.size();
    pending_.quote = quote;
    return 0;
}

TocScanner::Step TocScanner::startTag(size_t begin, size_t end, size_t &next) {
    const std::string_view tag(buf_.data() + begin + 1, end - begin - 2);
    const bool empty = !tag.empty() && tag.back() == '/';
    bool simple = false;  // a name the scanner reads itself: letters, digits, _ - ., led by a letter
    const std::string_view name = tag.substr(0, nameLength(tag, &simple));
    if (name.empty()) return fail("an element without a name"), Step::Failed;
    if (depth_ >= kMaxDepth) return fail("the TOC nests too deeply"), Step::Failed;

    const Kind parent = depth_ ? stack_[depth_ - 1].kind : Kind::Other;
    Kind kind = Kind::Other;
    if (depth_ == 0) {
        if (rootSeen_) return fail("more than one XML root element"), Step::Failed;
        if (name != "xar") return fail("the XML root is not <xar>"), Step::Failed;
        rootSeen_ = true;
        kind = Kind::Xar;
    } else if (parent == Kind::Xar && name == "toc") {
        if (tocSeen_) return fail("more than one <toc>"), Step::Failed;
        tocSeen_ = inToc_ = true;
        kind = Kind::Toc;
    } else if (parent == Kind::File && name != "file") {
        const std::string_view attributes = tag.substr(name.size(), tag.size() - name.size() - (empty ? 1 : 0));
        if (simple && takeLeaf(begin, end, name, attributes, empty, next)) return Step::Done;
        if (simple && !empty && attributes.empty() && takeContainer(begin, end, name, next)) return Step::Done;
    } else if ((parent == Kind::Toc || parent == Kind::File) && name == "file") {
        cutSegment(begin);
        addOp(TocBatch::Op::OpenFile);
        // Hard links name their original by this id.
        const std::string_view attributes = tag.substr(name.size(), tag.size() - name.size() - (empty ? 1 : 0));
        if (const auto id = attributeValue(attributes, "id")) {
            TocBatch::Op &op = batch_.ops.back();
            op.offset = static_cast<uint32_t>(batch_.bytes.size());
            op.textLength = static_cast<uint32_t>(id->size());
            batch_.bytes.append(*id).push_back('\0');
        }
        kind = Kind::File;
    }
    if (kind != Kind::Other) segStart_ = end;
    if (kind == Kind::Other && inToc_ && (fragmentNodes_ += 1 + pending_.values) > kMaxFragmentNodes)
        return fail("an entry with too many elements"), Step::Failed;

    if (empty) {
        if (kind == Kind::File) addOp(TocBatch::Op::CloseFile);
        if (kind == Kind::Xar) rootClosed_ = true;
        if (kind == Kind::Toc) inToc_ = false;
        return Step::Done;
    }
    if (depth_ == stack_.size()) stack_.emplace_back();
    stack_[depth_].kind = kind;
    stack_[depth_].entryName = parent == Kind::File && name == "name";
    stack_[depth_].start = discarded_ + begin;
    stack_[depth_].name.assign(name);
    ++depth_;
    return Step::Done;
}

TocScanner::Step TocScanner::endTag(size_t begin, size_t end) {
    const std::string_view tag(buf_.data() + begin + 2, end - begin - 3);
    const std::string_view name = tag.substr(0, nameLength(tag));
    if (!allSpace(tag.substr(name.size()))) return fail("a malformed end tag"), Step::Failed;
    if (depth_ == 0 || stack_[depth_ - 1].name.size() != name.size() ||
        !sameBytes(stack_[depth_ - 1].name.data(), name.data(), name.size()))
        return fail("an end tag that matches no open element"), Step::Failed;
    const Kind kind = stack_[depth_ - 1].kind;
    if (kind == Kind::File || kind == Kind::Toc) {
        cutSegment(begin);
        segStart_ = end;
    } else if (inToc_ && depth_ >= 2 && end - segStart_ >= kFragmentCut) {
        const Kind parent = stack_[depth_ - 2].kind;
        if (parent == Kind::File || parent == Kind::Toc) {
            cutSegment(end);
            segStart_ = end;
        }
    }
    if (kind == Kind::File) addOp(TocBatch::Op::CloseFile);
    if (kind == Kind::Toc) inToc_ = false;
    if (kind == Kind::Xar) rootClosed_ = true;
    --depth_;
    return Step::Done;
}

void TocScanner::addOp(TocBatch::Op::Kind kind) { batch_.ops.push_back({kind}); }

// Most of an entry's elements are plain <name>text</name>, some with a style attribute
// (<encoding style="..."/>): with no other attributes, entity references, CDATA, comments
// or white-space normalisation to apply, they need no XML parser, so the scanner reads them
// itself. Everything else goes to pugixml, and so does an element not yet here whole,
// rather than be searched again when the next piece comes.
bool TocScanner::takeLeaf(size_t begin, size_t end, std::string_view name, std::string_view attributes,
                          bool empty, size_t &next) {
    std::string_view style;
    bool styled = false;
    if (!attributes.empty()) {
        // Exactly ` style="value"` (or with single quotes), then perhaps blanks.
        constexpr std::string_view kStyle = " style=";
        if (!attributes.starts_with(kStyle) || attributes.size() < kStyle.size() + 2) return false;
        const char quote = attributes[kStyle.size()];
        if (quote != '"' && quote != '\'') return false;
        const size_t close = attributes.find(quote, kStyle.size() + 1);
        if (close == std::string_view::npos || !allSpace(attributes.substr(close + 1))) return false;
        style = attributes.substr(kStyle.size() + 1, close - kStyle.size() - 1);
        // The parser would decode references and turn tabs and line ends into blanks.
        if (style.find_first_of("&<\t\n\r") != std::string_view::npos) return false;
        styled = true;
    } else if (empty) {
        return false;  // <empty/> is rare; the parser reads it
    }

    std::string_view text;
    bool blank = true;  // the text is white space only
    if (!empty) {
        const char *data = buf_.data();
        const size_t size = buf_.size();
        // One pass finds the '<' that ends the text and notes whether the text needs the parser.
        const auto [close, special] = scanTo<'<', '&', '\r'>(data, end, size);
        if (close == size || special) return false;
        text = std::string_view(data + end, close - end);
        blank = skipSpace(data, end, size) == close;
        // The text must be followed by exactly "</name>".
        const size_t closeLength = name.size() + 3;
        if (size - close < closeLength) return false;
        const std::string_view closing(data + close, closeLength);
        if (closing[1] != '/' || closing.back() != '>' || !sameBytes(closing.data() + 2, name.data(), name.size()))
            return false;
        next = close + closeLength;
    } else {
        next = end;
    }

    cutSegment(begin);
    TocBatch::Op &op = batch_.ops.emplace_back();  // filled in place
    op.kind = TocBatch::Op::Leaf;
    op.offset = static_cast<uint32_t>(batch_.bytes.size());
    op.length = static_cast<uint32_t>(name.size());
    batch_.bytes.append(name).push_back('\0');
    if (styled) {
        op.styleLength = static_cast<uint32_t>(style.size());
        batch_.bytes.append(style).push_back('\0');
    }
    if (!blank) {
        op.textLength = static_cast<uint32_t>(text.size());
        batch_.bytes.append(text).push_back('\0');
    }
    segStart_ = next;
    return true;
}

bool TocScanner::takeContainer(size_t begin, size_t end, std::string_view name, size_t &next) {
    // Taken whole or not at all.
    const size_t opsBefore = batch_.ops.size(), bytesBefore = batch_.bytes.size(), segBefore = segStart_;
    const size_t nodesBefore = fragmentNodes_;
    auto giveUp = [&] {
        batch_.ops.resize(opsBefore);
        batch_.bytes.resize(bytesBefore);
        segStart_ = segBefore;
        fragmentNodes_ = nodesBefore;
        return false;
    };
    cutSegment(begin);
    batch_.ops.push_back({TocBatch::Op::OpenElement, static_cast<uint32_t>(batch_.bytes.size()),
                          static_cast<uint32_t>(name.size())});
    batch_.bytes.append(name);
    segStart_ = end;
    const char *data = buf_.data();
    const size_t size = buf_.size();
    for (size_t at = end;;) {
        at = skipSpace(data, at, size);
        if (size - at < 2) return giveUp();  // not here whole yet
        if (data[at] != '<') return giveUp();  // text of its own: the parser's
        if (data[at + 1] == '/') {
            // Its own end tag, exactly "</name>", or the parser's.
            const size_t closeLength = name.size() + 3;
            if (size - at < closeLength || data[at + closeLength - 1] != '>' ||
                !sameBytes(data + at + 2, name.data(), name.size()))
                return giveUp();
            next = at + closeLength;
            break;
        }
        const size_t childEnd = scanTo<'>'>(data, at, size).at + 1;
        if (childEnd > size) return giveUp();
        const std::string_view tag(data + at + 1, childEnd - at - 2);
        const bool empty = !tag.empty() && tag.back() == '/';
        bool simple = false;
        const std::string_view childName = tag.substr(0, nameLength(tag, &simple));
        if (!simple || childName == "file" || childName == name) return giveUp();
        if (!takeLeaf(at, childEnd, childName,
                      tag.substr(childName.size(), tag.size() - childName.size() - (empty ? 1 : 0)), empty, at))
            return giveUp();
    }
    addOp(TocBatch::Op::CloseElement);
    segStart_ = next;
    return true;
}

void TocScanner::cutSegment(size_t end) {
    fragmentNodes_ = 0;
    if (!inToc_ || segStart_ >= end) return;
    // The search may run past end: the '<' there stops it.
    if (skipSpace(buf_.data(), segStart_, buf_.size()) >= end) return;
    const std::string_view fragment(buf_.data() + segStart_, end - segStart_);
    batch_.ops.push_back({TocBatch::Op::Segment, static_cast<uint32_t>(batch_.bytes.size()),
                          static_cast<uint32_t>(fragment.size())});
    batch_.bytes.append(fragment);
}

}  // namespace xar
