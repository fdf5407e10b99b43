/*
 * Turns the scanner's batches into entries and property records. Each operation adds records to
 * the innermost open entry's pending run, either directly for plain elements or through pugixml
 * for segments; XML outside any entry goes to the run of the TOC itself. Closing an entry moves
 * its run into the Toc's lasting storage and settles its name. Batches must be applied in document
 * order, since open entries and their runs carry over from one to the next. The first failure is
 * kept in error_ and ends the work, and finish adds the cost of paths once every name is known.
 */
#include "toc/toc_builder.h"

#include <cstring>
#include <optional>

#include "codec/base64.h"
#include "toc/toc_budget.h"

namespace xar {

namespace {

// libxar drops any namespace prefix of an element name.
std::string_view localName(const char *name) {
    // Only the first colon moves start, so "a:b:c" yields "b:c" and a name without a colon is
    // returned whole.
    const char *start = name;
    const char *p = name;
    for (; *p; ++p)
        if (*p == ':' && start == name) start = p + 1;
    return {start, static_cast<size_t>(p - start)};
}

// A fragment may have several top-level elements and no single root. Text that comes first in an
// element is held in the element's own value, which addProps relies on; text of white space alone
// makes no node.
constexpr unsigned kFragmentOptions =
    pugi::parse_default | pugi::parse_fragment | pugi::parse_embed_pcdata;

}  // namespace

// Keeps the first reason when called again, and answers false so that callers can return its
// result directly.
bool TocBuilder::fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
}

bool TocBuilder::apply(TocBatch &batch) {
    // Set before any operation runs, because closeFile checks the budget against it.
    through_ = batch.through;
    for (const TocBatch::Op &op : batch.ops) {
        switch (op.kind) {
        case TocBatch::Op::OpenFile:
            if (!openFile(op.textLength == TocBatch::kNoText
                              ? std::nullopt
                              : std::optional<std::string_view>({batch.bytes.data() + op.offset, op.textLength})))
                return false;
            break;
        case TocBatch::Op::CloseFile:
            if (openFiles_.empty()) return fail("unbalanced entries");
            if (!closeFile()) return false;
            break;
        case TocBatch::Op::Segment:
            if (!parseFragment(batch.bytes.data() + op.offset, op.length)) return false;
            break;
        case TocBatch::Op::Leaf: {
            if (openFiles_.empty()) return fail("unbalanced entries");
            const char *name = batch.bytes.data() + op.offset;
            // Name, style and text lie one after another, each ended by a NUL. For a name of 4
            // bytes and a style of 3, the style starts at name + 5 and the text at name + 9;
            // without a style the text starts at name + 5.
            const char *style = op.styleLength == TocBatch::kNoText ? nullptr : name + op.length + 1;
            const char *after = style ? style + op.styleLength + 1 : name + op.length + 1;
            if (!addLeaf(currentRun(), {name, op.length}, style,
                         op.textLength == TocBatch::kNoText ? nullptr : after))
                return false;
            break;
        }
        case TocBatch::Op::OpenElement:
            if (openFiles_.empty()) return fail("unbalanced entries");
            if (!openElement({batch.bytes.data() + op.offset, op.length})) return false;
            break;
        case TocBatch::Op::CloseElement:
            if (containers_.empty()) return fail("unbalanced elements");
            containers_.pop_back();
            break;
        }
    }
    // Checked here too, since a batch may add much to an entry without closing any.
    return withinBudget(spent(), through_);
}

// Counts open entries as well as closed ones, and the scratch runs at their full capacity. Name
// bytes are added only when an entry closes.
uint64_t TocBuilder::spent() const {
    const uint64_t entries = toc_.files().size();
    return toc_.heldBytes() + runBytes_ + entries * TocBudget::kIndexBytesPerEntry +
           entryNameBytes_ * TocBudget::kIndexNameCopies;
}

bool TocBuilder::withinBudget(uint64_t spent, uint64_t xmlBytes) {
    // With 10 MiB of XML read, up to 10 + 5 + 32 = 47 MiB may be spent.
    if (TocBudget::allows(spent, xmlBytes)) return true;
    return fail("the TOC's entries would take more memory than its size accounts for");
}

bool TocBuilder::finish(uint64_t xmlBytes) {
    // Entries come after the entry that holds them, so one pass measures every path.
    const auto &files = toc_.files();
    std::vector<uint32_t> pathLength(files.size());
    uint64_t paths = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const char *name = toc_.text(files[i].name);
        const uint32_t own = name ? static_cast<uint32_t>(std::strlen(name)) : 0;
        // The 1 is the separator. An entry "a" holding "bc" gives lengths 1 and 4 ("a/bc"), so
        // paths is 5 and 10 bytes are charged for the two copies.
        pathLength[i] = files[i].parent == kNoFile ? own : pathLength[files[i].parent] + 1 + own;
        paths += pathLength[i];
    }
    return withinBudget(spent() + paths * TocBudget::kIndexPathCopies, xmlBytes);
}

bool TocBuilder::parseFragment(char *text, size_t length) {
    std::vector<Prop> &run = openFiles_.empty() ? toc_.tocProps() : currentRun();
    // Parsing rewrites the batch's bytes, and doc_'s strings point into them. They are good only
    // until the batch is cleared, so nothing may read doc_ after this method returns.
    const auto result = doc_.load_buffer_inplace(text, length, kFragmentOptions, pugi::encoding_utf8);
    if (!result) return fail(std::string("malformed XML in the TOC: ") + result.description());
    // Top level is the right parent: the scanner puts nothing but leaves between an OpenElement
    // and its CloseElement, so no segment falls inside a container.
    for (pugi::xml_node node = doc_.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element && !addProps(node, kTopLevel, run)) return false;
    return true;
}

bool TocBuilder::addProps(pugi::xml_node element, uint16_t parent, std::vector<Prop> &run) {
    // An element's index must stay below kTopLevel, which as a parent means "none".
    if (run.size() >= kTopLevel - 1) return fail("an entry with too many properties");
    const auto name = toc_.intern(localName(element.name()));
    if (!name) return fail("too many distinct element names");
    const auto self = static_cast<uint16_t>(run.size());
    // Pushed before its attributes and children so that they can name it as parent; its text is
    // filled in at the end.
    run.push_back({kNoText, *name, parent});

    bool base64 = false;
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        if (std::strcmp(attribute.name(), "style") == 0) {
            const auto ref = storeText(kStyleSlot, attribute.value());
            if (!ref) return fail("the TOC's texts are too large");
            run.push_back({*ref, static_cast<uint16_t>(Toc::kStyle | kAttributeFlag), self});
        } else if (*name == Toc::kType && std::strcmp(attribute.name(), "link") == 0) {
            // A hard link: "original", or the id of the member that is.
            const auto ref = storeText(kLinkSlot, attribute.value());
            if (!ref) return fail("the TOC's texts are too large");
            run.push_back({*ref, static_cast<uint16_t>(Toc::kLink | kAttributeFlag), self});
        } else if (*name == Toc::kName && std::strcmp(attribute.name(), "enctype") == 0) {
            base64 = std::strcmp(attribute.value(), "base64") == 0;
        }
    }

    // The element's value is its last text node, as libxar takes it; CDATA does not count.
    // pugixml keeps a first text node in the element itself.
    const char *text = *element.value() ? element.value() : nullptr;
    // Later text replaces earlier: x, a child element, then y gives the value y. Children are
    // stored along the way, which keeps the run in document order.
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        const pugi::xml_node_type type = child.type();
        if (type == pugi::node_pcdata) text = child.value();
        else if (type == pugi::node_element && !addProps(child, self, run)) return false;
    }
    // Declared out here because text may point into it until storeText has run.
    std::optional<std::string> decoded;
    if (base64) {
        // libxar decodes base64 names; one that does not decode has no value.
        decoded = text ? decodeBase64(text) : std::nullopt;
        text = decoded ? decoded->c_str() : nullptr;
    }
    if (text) {
        const auto ref = storeText(*name, text);
        if (!ref) return fail("the TOC's texts are too large");
        // Reached by index, as the recursive calls may have made the run reallocate.
        run[self].text = *ref;
    }
    return true;
}

bool TocBuilder::addLeaf(std::vector<Prop> &run, std::string_view name, const char *style, const char *text) {
    // One less than elsewhere, because a leaf may add two records: itself and its style.
    if (run.size() >= kTopLevel - 2) return fail("an entry with too many properties");
    const auto id = toc_.intern(name);
    if (!id) return fail("too many distinct element names");
    uint32_t ref = kNoText;
    if (text) {
        const auto stored = storeText(*id, text);
        if (!stored) return fail("the TOC's texts are too large");
        ref = *stored;
    }
    const auto self = static_cast<uint16_t>(run.size());
    run.push_back({ref, *id, currentParent()});
    if (style) {
        const auto stored = storeText(kStyleSlot, style);
        if (!stored) return fail("the TOC's texts are too large");
        run.push_back({*stored, static_cast<uint16_t>(Toc::kStyle | kAttributeFlag), self});
    }
    return true;
}

bool TocBuilder::openElement(std::string_view name) {
    std::vector<Prop> &run = currentRun();
    if (run.size() >= kTopLevel - 1) return fail("an entry with too many properties");
    const auto id = toc_.intern(name);
    if (!id) return fail("too many distinct element names");
    // Read before this element joins containers_, or it would become its own parent.
    const uint16_t parent = currentParent();
    containers_.push_back(static_cast<uint16_t>(run.size()));
    run.push_back({kNoText, *id, parent});
    return true;
}

std::optional<uint32_t> TocBuilder::storeText(size_t slot, const char *text) {
    // Entries tend to repeat their neighbours' values (type, mode, owner, dates, encoding):
    // those share the earlier copy.
    if (slot >= lastText_.size()) lastText_.resize(slot + 1, kNoText);
    uint32_t &last = lastText_[slot];
    // Only the latest text of a slot is compared: "file", "file", "directory", "file" is stored
    // three times.
    if (last != kNoText && std::strcmp(toc_.text(last), text) == 0) return last;
    const auto ref = toc_.texts().add(text);
    if (ref) last = *ref;
    return ref;
}

bool TocBuilder::openFile(std::optional<std::string_view> id) {
    auto &files = toc_.files();
    if (files.size() >= kNoFile - 1) return fail("too many entries");
    const uint32_t parent = openFiles_.empty() ? kNoFile : openFiles_.back();
    // Added on opening, not on closing, so a parent's index is always below its children's, as
    // finish needs. Name and properties are set by closeFile.
    files.push_back({&toc_, parent, kNoText, {}});
    openFiles_.push_back(static_cast<uint32_t>(files.size() - 1));
    // The three vectors grow together, one slot per depth, and keep their slots when entries
    // close.
    if (runs_.size() < openFiles_.size()) {
        runs_.emplace_back();
        ids_.emplace_back();
        runsCharged_.push_back(0);
    }
    currentRun().clear();
    std::optional<std::string> &ownId = ids_[openFiles_.size() - 1];
    // Copied, since the batch's bytes are reused before the entry may end. Without the reset, the
    // id of an earlier entry at this depth would remain.
    if (id) ownId = *id;
    else ownId.reset();
    return true;
}

// An attribute value as the parser gives it: references decoded, white space made blanks.
std::optional<std::string> TocBuilder::attributeText(std::string_view raw) {
    if (raw.find_first_of("&\t\n\r") == std::string_view::npos) return std::string(raw);
    // Rare: the parser does it. The value holds at most one kind of quote.
    const char quote = raw.find('\'') == std::string_view::npos ? '\'' : '"';
    const std::string element = std::string("<i v=") + quote + std::string(raw) + quote + "/>";
    pugi::xml_document doc;
    if (!doc.load_buffer(element.data(), element.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
    return std::string(doc.first_child().attribute("v").value());
}

bool TocBuilder::closeFile() {
    std::vector<Prop> &run = currentRun();
    // Only a hard-link original is ever looked up by its id, so only an original keeps it.
    if (const std::optional<std::string> &id = ids_[openFiles_.size() - 1]) {
        const PropRun pending{run.data(), static_cast<uint32_t>(run.size())};
        const int type = pending.child(-1, Toc::kType);
        const char *typeText = toc_.textOf(pending, type);
        // With no type element, type is -1 and this looks at the top level instead; typeText is
        // then null, so the test below fails anyway.
        const char *link = toc_.textOf(pending, pending.child(type, Toc::kLink | kAttributeFlag));
        if (typeText && link && std::strcmp(typeText, "hardlink") == 0 && std::strcmp(link, "original") == 0) {
            if (run.size() >= kTopLevel - 1) return fail("an entry with too many properties");
            const std::optional<std::string> text = attributeText(*id);
            // An id that cannot be parsed leaves the entry without an id record and is no error;
            // only a text that cannot be stored is.
            const auto ref = text ? toc_.texts().add(*text) : std::nullopt;
            if (text && !ref) return fail("the TOC's texts are too large");
            if (ref) run.push_back({*ref, static_cast<uint16_t>(Toc::kId | kAttributeFlag), kTopLevel});
        }
    }
    // A run keeps its capacity for the next entry at its depth.
    size_t &charged = runsCharged_[openFiles_.size() - 1];
    // Charges only growth: a run going from 8 to 16 records adds 8 times 8 bytes. Clearing keeps
    // the capacity, so the difference is never negative.
    runBytes_ += (run.capacity() - charged) * sizeof(Prop);
    charged = run.capacity();

    xar_file_entry &entry = toc_.files()[openFiles_.back()];
    entry.props = toc_.store(run);
    const int name = entry.props.child(-1, Toc::kName);
    // Without a name element, entry.name stays kNoText and the length check below is passed over.
    if (name >= 0) entry.name = entry.props.props[name].text;
    run.clear();
    openFiles_.pop_back();
    if (const char *text = toc_.text(entry.name)) {
        const size_t length = std::strlen(text);
        if (length > kMaxNameBytes) return fail("an entry's name is longer than 1024 bytes");
        entryNameBytes_ += length;
    }
    // Checked at each closing, so a batch of many small entries is stopped partway rather than
    // after all of them are stored.
    return withinBudget(spent(), through_);
}

}  // namespace xar
