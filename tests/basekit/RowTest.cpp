/*
 * Tests VariantRow, a named collection of typed VariantField values, in two stored forms: a
 * compact little-endian byte layout written into a caller-sized RawData, and an XML file. Helpers
 * build repeatable random payloads and a row holding every field type with boundary values. The
 * byte tests cover exact layout, buffer size rules, truncation and malformed headers. The file
 * tests cover escaping, replacing an existing file and rejecting bad XML. A failing read is
 * expected to leave the row empty rather than partly filled.
 */
#include "basekit/VariantRow.h"

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>

using Quillo::RawData;
using Quillo::RawDataPtr;
using Quillo::VariantField;
using Quillo::VariantRow;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// Sizes the buffer from getSize, so a successful write also confirms that getSize matches what
// write needs.
RawData bytesOf(const VariantRow& row) {
    RawData buffer(row.getSize());
    EXPECT_TRUE(row.write(buffer));
    return buffer;
}

// The fixed seed makes the bytes the same on every run, so a failure reproduces.
RawData randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    RawData data(size);
    for (std::size_t i = 0; i < size; ++i)
        data.getData()[i] = static_cast<std::uint8_t>(gen());
    return data;
}

// One row with a field of every type and the awkward values of each.
VariantRow everyTypeRow() {
    VariantRow row;
    row["empty"] = VariantField();
    // Integer fields sit at the limits of their types so the encoding must keep sign and width.
    row["i32max"] = VariantField(std::int32_t(INT32_MAX));
    row["i32min"] = VariantField(std::int32_t(INT32_MIN));
    row["i64max"] = VariantField(std::int64_t(INT64_MAX));
    row["i64neg"] = VariantField(std::int64_t(-122192928000000000LL));
    row["text"] = VariantField("h\xC3\xA9llo <&> \"w\"");
    // Built with an explicit length so the embedded NUL byte is kept; a plain C string would end
    // at it.
    row["textnul"] = VariantField(std::string("a\0b", 3));
    row["textempty"] = VariantField("");
    row["raw"] = VariantField(randomBytes(300, 1));
    row["rawempty"] = VariantField(RawData());
    // An empty field name is a legal key and must survive the round trip too.
    row[""] = VariantField(std::int32_t(7));
    return row;
}

} // namespace

TEST(VariantRowBytes, RoundTripsEveryKindOfRow) {
    VariantRow big;
    big["payload"] = VariantField(randomBytes(3 * 1024 * 1024 + 17, 2));
    VariantRow longName;
    // 65535 is the longest name the two-byte name length in the layout test can hold; a name one
    // longer is refused by write further down.
    longName[std::string(65535, 'n')] = VariantField("x");
    const VariantRow rows[] = {VariantRow(), everyTypeRow(), big, longName};
    for (const VariantRow& row : rows) {
        const RawData bytes = bytesOf(row);
        EXPECT_EQ(bytes.getSize(), row.getSize());
        VariantRow back;
        // The stale field must vanish, which shows read replaces the row's contents instead of
        // merging into them.
        back["stale"] = VariantField("old");
        ASSERT_TRUE(back.read(bytes));
        EXPECT_EQ(back, row);
        // Equality alone might pass if values compared across types, so each field's type is
        // checked as well.
        for (const auto& f : row.getFields())
            EXPECT_EQ(back.getField(f.first).getType(), f.second.getType()) << f.first;
    }
}

TEST(VariantRowBytes, LayoutIsLittleEndianWithMagic) {
    VariantRow row;
    row["a"] = VariantField(std::int32_t(0x01020304));
    row["b"] = VariantField("xy");
    // Trace: magic 'Q','R', format 1, then the field count 2 as four little-endian bytes. Each
    // field is a two-byte name length, the name, a one-byte type tag and the value. 0x01020304 is
    // stored low byte first as 4,3,2,1, and a string is a four-byte length followed by its bytes.
    const std::uint8_t expected[] = {'Q', 'R', 1,   2, 0, 0, 0,               // magic, format, count
                                     1,   0,   'a', 1, 4, 3, 2, 1,            // "a" INT32
                                     1,   0,   'b', 3, 2, 0, 0, 0, 'x', 'y'}; // "b" STRING
    const RawData bytes = bytesOf(row);
    ASSERT_EQ(bytes.getSize(), sizeof expected);
    EXPECT_EQ(bytes, RawData(expected, sizeof expected));
}

TEST(VariantRowBytes, WriteNeedsRoomAndReadIgnoresTrailingBytes) {
    const VariantRow row = everyTypeRow();
    // A buffer one byte short of getSize must make write fail.
    RawData small(row.getSize() - 1);
    EXPECT_FALSE(row.write(small));

    RawData roomy(row.getSize() + 10);
    ASSERT_TRUE(row.write(roomy));
    VariantRow back;
    std::size_t used = 0;
    // The three-argument read reports how many bytes it consumed. That equals getSize even with 10
    // spare bytes after the row, so trailing bytes are ignored.
    ASSERT_TRUE(back.read(roomy.getData(), roomy.getSize(), used));
    EXPECT_EQ(used, row.getSize());
    EXPECT_EQ(back, row);

    VariantRow tooLong;
    tooLong[std::string(65536, 'n')] = VariantField("x");
    RawData buffer(tooLong.getSize());
    EXPECT_FALSE(tooLong.write(buffer));
}

TEST(VariantRowBytes, EveryTruncationIsRejectedAndLeavesTheRowEmpty) {
    const RawData bytes = bytesOf(everyTypeRow());
    // Every prefix, from zero bytes up to one byte short of the full encoding, must fail and clear
    // the stale field.
    for (std::size_t cut = 0; cut < bytes.getSize(); ++cut) {
        VariantRow row;
        row["stale"] = VariantField("old");
        EXPECT_FALSE(row.read(bytes.getData(), cut)) << "cut at " << cut;
        EXPECT_EQ(row.getNumFields(), 0u) << "cut at " << cut;
    }
}

// Reading field by field hands on exactly the fields a whole read finds, and fails where it fails.
TEST(VariantRowBytes, FieldByFieldReadAgreesWithTheWholeRead) {
    const VariantRow row = everyTypeRow();
    const RawData bytes = bytesOf(row);
    VariantRow seen;
    // forEachField hands each decoded name and field to the callback without building a row; this
    // callback rebuilds one so it can be compared with the whole read.
    EXPECT_TRUE(VariantRow::forEachField(bytes, [&](const std::string& name, const VariantField& field) {
        seen[name] = field;
    }));
    EXPECT_EQ(seen, row);
    for (std::size_t cut = 0; cut < bytes.getSize(); ++cut) {
        RawData part(cut);
        std::copy(bytes.getData(), bytes.getData() + cut, part.getData());
        // For the truncated inputs only the false result is checked; the no-op callback ignores
        // any fields handed on before the cut.
        EXPECT_FALSE(VariantRow::forEachField(part, [](const std::string&, const VariantField&) {}))
            << "cut at " << cut;
    }
}

TEST(VariantRowBytes, MalformedHeadersAndValuesAreRejected) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // These cases use the same layout. "unknown type" uses tag 9 and the raw case uses tag 4.
    // "name twice" repeats a field with tag 0, which carries no value bytes. The oversized counts
    // and lengths would run past the input if they were trusted.
    const Case cases[] = {
        {"bad magic", {'Q', 'X', 1, 0, 0, 0, 0}},
        {"bad format", {'Q', 'R', 2, 0, 0, 0, 0}},
        {"count larger than the input allows", {'Q', 'R', 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}},
        {"count one more than fields", {'Q', 'R', 1, 2, 0, 0, 0, 0, 0, 0}},
        {"unknown type", {'Q', 'R', 1, 1, 0, 0, 0, 1, 0, 'a', 9}},
        {"string length past the end", {'Q', 'R', 1, 1, 0, 0, 0, 1, 0, 'a', 3, 0xFF, 0xFF, 0xFF, 0x7F, 'x'}},
        {"raw length past the end", {'Q', 'R', 1, 1, 0, 0, 0, 1, 0, 'a', 4, 2, 0, 0, 0, 'x'}},
        {"name length past the end", {'Q', 'R', 1, 1, 0, 0, 0, 0xFF, 0xFF, 'a', 0}},
        {"name twice", {'Q', 'R', 1, 2, 0, 0, 0, 1, 0, 'a', 0, 1, 0, 'a', 0}},
    };
    for (const Case& c : cases) {
        VariantRow row;
        EXPECT_FALSE(row.read(c.bytes.data(), c.bytes.size())) << c.what;
        EXPECT_EQ(row.getNumFields(), 0u) << c.what;
    }
    VariantRow row;
    // A null pointer with zero length and an empty RawData are both rejected, so the header is
    // required.
    EXPECT_FALSE(row.read(nullptr, 0));
    EXPECT_FALSE(row.read(RawData()));
}

TEST(VariantField, ReadsAcrossTypes) {
    // Integers convert to decimal text. Text converts to an integer only when all of it parses,
    // otherwise to 0, so "4x2" gives 0.
    EXPECT_EQ(VariantField(std::int32_t(-5)).getString(), "-5");
    EXPECT_EQ(VariantField(std::int64_t(1) << 40).getString(), "1099511627776");
    EXPECT_EQ(VariantField("1099511627776").getInt64(), std::int64_t(1) << 40);
    EXPECT_EQ(VariantField("42").getInt32(), 42);
    EXPECT_EQ(VariantField("4x2").getInt64(), 0);
    EXPECT_EQ(VariantField("").getInt32(), 0);
    EXPECT_EQ(VariantField(std::int32_t(3)).getInt64(), 3);
    EXPECT_EQ(VariantField(std::int64_t(9)).getInt32(), 9);

    // Only a plain decimal reads as a number; anything a looser parser would also take reads as 0.
    const struct {
        const char* text;
        std::int64_t value;
    } texts[] = {{"-12", -12}, {"007", 7}, {"9223372036854775807", INT64_MAX},
                 {"1,000", 0}, {" 12", 0}, {"12 ", 0},
                 {"+7", 0},    {"-", 0},   {"--1", 0},
                 {"0x10", 0},  {"1e3", 0}, {"9223372036854775808", 0}};
    // The last entry is INT64_MAX + 1; it overflows and reads as 0 rather than wrapping or
    // clamping.
    for (const auto& t : texts)
        EXPECT_EQ(t.value, VariantField(t.text).getInt64()) << '"' << t.text << '"';

    // A default field is empty and every accessor gives a neutral value; getRawData still returns
    // a non-null pointer to zero bytes.
    const VariantField empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.getInt32(), 0);
    EXPECT_EQ(empty.getInt64(), 0);
    EXPECT_EQ(empty.getString(), "");
    ASSERT_TRUE(empty.getRawData());
    EXPECT_EQ(empty.getRawData()->getSize(), 0u);

    const RawData raw("ab\0c", 4);
    EXPECT_EQ(VariantField(raw).getString(), std::string("ab\0c", 4));
    EXPECT_EQ(*VariantField(raw).getRawData(), raw);
    EXPECT_EQ(*VariantField(RawDataPtr(new RawData(raw))).getRawData(), raw);
    // A null RawDataPtr also reads back as an empty buffer rather than a null pointer.
    EXPECT_EQ(VariantField(RawDataPtr()).getRawData()->getSize(), 0u);
    EXPECT_EQ(VariantField("txt").getRawData()->toString(), "txt");
    ASSERT_TRUE(VariantField(std::int32_t(1)).getRawData());

    // Same value, other type: not equal.
    EXPECT_FALSE(VariantField(std::int32_t(1)) == VariantField(std::int64_t(1)));
    // Equality compares the type as well as the value, so the same bytes as string and as raw
    // differ.
    EXPECT_FALSE(VariantField("a") == VariantField(RawData("a", 1)));
}

TEST(VariantRow, AccessAddsOnlyThroughOperatorBrackets) {
    VariantRow row;
    EXPECT_TRUE(row.getField("missing").isEmpty());
    EXPECT_FALSE(row.hasField("missing"));
    // An operator[] access adds the field even when nothing is assigned, while getField and
    // hasField leave the row unchanged.
    row["missing"];
    EXPECT_TRUE(row.hasField("missing"));
    EXPECT_EQ(row.getNumFields(), 1u);
    row.removeField("missing");
    EXPECT_EQ(row.getNumFields(), 0u);
}

TEST(VariantRowFile, RoundTripsEveryTypeAndAwkwardText) {
    TempDir dir;
    VariantRow row = everyTypeRow();
    // Covers text that XML would otherwise change: entity-like text, leading and trailing spaces,
    // tab, LF and CR LF, control bytes XML 1.0 cannot hold as characters, and bytes that are not
    // valid UTF-8, in both values and names.
    row["escapes"] = VariantField(" lead &amp; <tag> \"q\" 'a' \ttab\nline\r\ncrlf trail ");
    row["control"] = VariantField("bell\x07 and esc\x1b");
    row["badutf8"] = VariantField("\xC3(\xFF");
    row["name with \"quotes\" & <angle>"] = VariantField("v");
    row["name\x01"] = VariantField("control in the name");
    const std::string path = dir.file("row.xml");
    ASSERT_TRUE(row.write(path));
    VariantRow back;
    ASSERT_TRUE(back.read(path));
    EXPECT_EQ(back, row);
}

TEST(VariantRowFile, IsReadableXmlAndReplacesTheFileWithoutLeftovers) {
    TempDir dir;
    const std::string path = dir.file("syncclientconfig.xml");
    VariantRow row;
    row["syncfolderlocation"] = VariantField("DEFAULT");
    row["n"] = VariantField(std::int32_t(5));
    ASSERT_TRUE(row.write(path));
    const std::string xml = readFile(path);
    // The file is readable XML: one field element per value, with name and type attributes and the
    // value as its text.
    EXPECT_NE(xml.find("<field name=\"syncfolderlocation\" type=\"string\">DEFAULT</field>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<field name=\"n\" type=\"int32\">5</field>"), std::string::npos) << xml;

    VariantRow other;
    other["syncclientlocation"] = VariantField("/data/a&b");
    // Writing to an existing path replaces the file; the directory listing afterwards shows no
    // temporary or backup file left beside it.
    ASSERT_TRUE(other.write(path));
    VariantRow back;
    ASSERT_TRUE(back.read(path));
    EXPECT_EQ(back, other);
    std::vector<std::string> names;
    Poco::File(dir.path()).list(names);
    EXPECT_EQ(names, std::vector<std::string>{"syncclientconfig.xml"});

    // A missing parent folder makes write fail rather than creating the folders.
    EXPECT_FALSE(row.write(dir.file("no/such/folder/row.xml")));
}

TEST(VariantRowFile, MalformedFilesGiveFalseAndAnEmptyRow) {
    TempDir dir;
    // Each case breaks one rule: structure, root or element name, required attributes, known type
    // names, number range (2147483648 is INT32_MAX + 1), empty int64, a raw value in a form the
    // reader refuses, a bad or unknown encoding, duplicate names, nested elements, stray text or
    // bytes that are not UTF-8.
    const char* cases[] = {
        "",
        "not xml at all",
        "<row><field name=\"a\" type=\"string\">x</field>", // truncated
        "<other><field name=\"a\" type=\"string\">x</field></other>",
        "<row><field type=\"string\">x</field></row>", // no name
        "<row><field name=\"a\">x</field></row>",      // no type
        "<row><field name=\"a\" type=\"float\">1.5</field></row>",
        "<row><field name=\"a\" type=\"int32\">12x</field></row>",
        "<row><field name=\"a\" type=\"int32\">2147483648</field></row>",
        "<row><field name=\"a\" type=\"int64\"></field></row>",
        "<row><field name=\"a\" type=\"raw\">abc</field></row>",
        "<row><field name=\"a\" type=\"string\" encoding=\"hex\">zz</field></row>",
        "<row><field name=\"a\" type=\"string\" encoding=\"rot13\">x</field></row>",
        "<row><field name=\"a\" type=\"string\">x</field><field name=\"a\" type=\"string\">y</field></row>",
        "<row><field name=\"a\" type=\"string\"><b>x</b></field></row>",
        "<row><item name=\"a\" type=\"string\">x</item></row>",
        "<row>stray text<field name=\"a\" type=\"string\">x</field></row>",
        "<row><field name=\"a\" type=\"string\">\xFF\xFE</field></row>",
    };
    for (const char* content : cases) {
        const std::string path = dir.file("bad.xml");
        writeFile(path, content);
        VariantRow row;
        row["stale"] = VariantField("old");
        EXPECT_FALSE(row.read(path)) << content;
        EXPECT_EQ(row.getNumFields(), 0u) << content;
    }
    VariantRow row;
    // A missing file and a directory path both make read fail.
    EXPECT_FALSE(row.read(dir.file("missing.xml")));
    EXPECT_FALSE(row.read(dir.path())); // a folder
}

TEST(VariantRowFile, DoesNotPullInExternalEntities) {
    TempDir dir;
    writeFile(dir.file("secret.txt"), "SECRET-CONTENT");
    const std::string path = dir.file("entity.xml");
    writeFile(path, "<?xml version=\"1.0\"?>\n<!DOCTYPE row [<!ENTITY x SYSTEM \"file://" +
                        dir.file("secret.txt") +
                        "\">]>\n<row><field name=\"a\" type=\"string\">&x;</field></row>\n");
    VariantRow row;
    // Either outcome passes: refusing the DOCTYPE, or reading the file without putting the
    // referenced file's content into the field.
    if (row.read(path)) {
        EXPECT_EQ(row.getField("a").getString().find("SECRET"), std::string::npos);
    }
}
