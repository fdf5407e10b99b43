// The TOC scanner must read the same entries whatever pieces the XML arrives in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toc/toc_builder.h"
#include "toc/toc_scanner.h"

namespace {

// Feeds the XML in pieces of this size; answers the entries' properties as text.
std::vector<std::string> readInPieces(const std::string &xml, size_t piece) {
    xar::Toc toc;
    xar::TocBuilder builder(toc);
    bool built = true;
    // The callback's answer goes back to the scanner and is kept in built too, so a batch the
    // builder turned down is reported below with the builder's own error.
    xar::TocScanner scanner([&](xar::TocBatch &batch) { return built = builder.apply(batch); });
    // substr cuts the last piece short where the XML ends, so each byte is fed once. A piece size
    // of 0 would never advance.
    for (size_t at = 0; at < xml.size(); at += piece)
        EXPECT_TRUE(scanner.feed(std::string_view(xml).substr(at, piece))) << scanner.error();
    EXPECT_TRUE(scanner.finish()) << scanner.error();
    EXPECT_TRUE(built) << builder.error();

    std::vector<std::string> out;
    for (const xar_file_entry &file : toc.files()) {
        std::string described = "parent " + std::to_string(file.parent) + ":";
        for (uint32_t i = 0; i < file.props.count; ++i) {
            // Each property reads as its name number, parent number and text, so runs in different
            // pieces must agree on the numbering too. The blank before the next property lets the
            // searches below pin the end of a text as well as its start.
            const xar::Prop &p = file.props.props[i];
            // Keeps a property without text apart from one whose text is empty.
            const char *text = toc.text(p.text);
            described += " " + std::to_string(p.name) + "/" + std::to_string(p.parent) + "=" +
                         (text ? text : "<null>");
        }
        out.push_back(described);
    }
    return out;
}

TEST(TocScanner, ReadsTheSameWhateverThePieces) {
    const std::string xml =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a comment -->\n"
        "<xar>\n <subdoc><file><name>not an entry</name></file></subdoc>\n <toc>\n"
        "  <creation-time>2026-12-21T23:17:59</creation-time>\n"
        "  <checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum>\n"
        "  <file id=\"1\">\n   <name>dir</name>\n   <type>directory</type><mode>0755</mode>\n"
        "   <file id=\"2\"><name enctype=\"base64\">5ZCN5YmN</name><type>file</type>"
        "<blank>  </blank><empty/><x:ns xmlns:x=\"u\">n</x:ns><q a='>'>q</q>"
        "<data><size>3</size><encoding style=\"application/x-gzip\"/>"
        "<archived-checksum style=\"sha1\">00</archived-checksum></data>"
        "<cdata><![CDATA[<file>]]></cdata><c>a<!-- </c> -->b</c><amp>&amp;&#65;</amp>"
        "<nested><file><name>inside a property</name></file></nested>"
        "<s1 style='single'>t</s1><s2 style=\"a>b\" /><s3 style=\"tab\there\"/><s4 style=\"x\" other=\"y\"/>"
        "<box>\n <in>1</in>\n <in style=\"k\">2</in><e style=\"z\"/>\n</box>"
        "<mixed>text<in>1</in></mixed><deep><box><in>1</in></box></deep><odd><in a=\"1\">1</in></odd>"
        "<commented><in>1</in><!-- </commented> --></commented><same><same>1</same></same>"
        "<punct>#:@=</punct><utf>\xC3\xA9</utf><tabbed>\t</tabbed>"
        // Past the first sixteen bytes of a text, a tag or a run of blanks.
        "<longamp>0123456789abcdefghij&amp;k</longamp><longcr>0123456789abcdefghij\r\nk</longcr>"
        "<q0123456789abcdefgh a=\"x>y\">t</q0123456789abcdefgh>"
        "<gap>                    mixed<in>1</in></gap></file>\n"
        "   <file id=\"3\"/><file id=\"4\" ><name >spaced</name ></file >\n"
        "  </file>\n  <file id=\"5\"><name>top</name><mtime>2026-12-21T23:17:59Z</mtime></file>\n"
        " </toc>\n</xar>\n<!-- trailing comment -->\n";
    const auto whole = readInPieces(xml, xml.size());
    // The entries are dir, 2, 3, 4 and 5, in document order. The file elements inside subdoc and
    // inside a property must not count as entries.
    ASSERT_EQ(whole.size(), 5u);
    EXPECT_NE(whole[1].find("=名前 "), std::string::npos) << whole[1];
    EXPECT_EQ(whole[1].find("<file>"), std::string::npos) << "CDATA is no text: " << whole[1];
    // A named and a numeric reference side by side (65 is A) join into one text.
    EXPECT_NE(whole[1].find("=&A "), std::string::npos) << whole[1];
    EXPECT_NE(whole[1].find("=inside a property"), std::string::npos) << whole[1];
    EXPECT_NE(whole[3].find("=spaced"), std::string::npos) << whole[3];
    EXPECT_NE(whole[1].find("=0123456789abcdefghij&k "), std::string::npos) << whole[1];
    // A carriage return with its line feed reads as one line feed, as XML asks.
    EXPECT_NE(whole[1].find("=0123456789abcdefghij\nk "), std::string::npos) << whole[1];
    EXPECT_NE(whole[1].find("=                    mixed "), std::string::npos) << whole[1];
    // Pieces of 1 put a boundary between every two bytes: inside the byte order mark, tags,
    // references and two-byte characters alike. The other sizes shift the boundaries.
    for (size_t piece : {1, 2, 3, 5, 7, 13, 64})
        EXPECT_EQ(readInPieces(xml, piece), whole) << "pieces of " << piece;
}

TEST(TocScanner, ReadsHugeMarkupInPiecesInLinearTime) {
    // Each of these spans tens of thousands of pieces; searching each one again from its
    // start at every piece would not finish.
    const std::string big(4 << 20, 'x');
    // Eight bytes 262,144 times make 2 MiB with over a million closing angle brackets, none of
    // which may end the tag, because they stand inside a quoted value.
    std::string arrows;
    for (int i = 0; i < (1 << 18); ++i) arrows += "a>b>c>d>";
    const std::string xml = "<?pi " + big + "?><xar><!--" + big + "--><toc><file><name>f</name>"
                            "<q v=\"" + arrows + "\">q</q><c><![CDATA[" + big + "]]></c>"
                            "<long>" + big + "</long><" + big + ">n</" + big + "></file></toc></xar>";
    // At 64 bytes a piece, each 4 MiB run arrives in 65,536 pieces or so.
    const auto entries = readInPieces(xml, 64);
    ASSERT_EQ(entries.size(), 1u);
    // The blank after the text shows that it arrived whole, with nothing cut off or added at its
    // end.
    EXPECT_NE(entries[0].find("=" + big + " "), std::string::npos);
    EXPECT_EQ(readInPieces(xml, xml.size()), entries);
}

}  // namespace
