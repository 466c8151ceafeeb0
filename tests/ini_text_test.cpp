/*
 * Checks reading and editing of INI settings held purely in memory, with no file touched. The
 * parameterized tests take the raw bytes of a saved file through decoding, lookup, a change and
 * encoding, and expect the same encoding and untouched neighbours at the end. The plain tests skip
 * the encoding step and pin down the exact text that comes out of an edit, line ends included. An
 * edit returns a new text, so a case can start several edits from the same original.
 */
#include <gtest/gtest.h>

#include "switcher/settings/ini_text.h"

namespace wallpaper {
namespace {

using namespace std::string_literals;

// Writes each UTF-16 code unit low byte first, so U+56FE becomes FE 56. The s suffix on the
// literals keeps their length, which matters once zero bytes are involved.
std::string utf16le(const std::u16string& text, bool bom = true) {
    std::string out = bom ? "\xFF\xFE"s : ""s;
    for (const char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}
// The same with the high byte first, behind the mark FE FF.
std::string utf16be(const std::u16string& text) {
    std::string out = "\xFE\xFF"s;
    for (const char16_t c : text) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
    }
    return out;
}

// One row of the table: name becomes the end of the test's name, so it may hold only letters,
// digits and underscores, and encoding is what decoding must report. GBK and UTF-8 without a mark
// are both expected as plain bytes.
struct SavedFile {
    const char* name;
    std::string bytes;
    TextEncoding encoding;
};

// What Notepad writes for the same settings, with a Chinese comment.
const SavedFile saved_files[] = {
    {"ansi_gbk", "; \xCD\xBC\xC6\xAC\xB7\xFE\xCE\xF1\r\n[services]\r\nhost_a=pictures.lan:8080\r\n",
     TextEncoding::bytes},
    {"utf8", "; 图片服务\r\n[services]\r\nhost_a=pictures.lan:8080\r\n", TextEncoding::bytes},
    {"utf8_bom_section_first", "\xEF\xBB\xBF[services]\r\nhost_a=pictures.lan:8080\r\n",
     TextEncoding::utf8_bom},
    {"utf16le", utf16le(u"[services]\r\n; 图片服务\r\nhost_a=pictures.lan:8080\r\n"),
     TextEncoding::utf16le},
    {"utf16be", utf16be(u"[Services]\r\nHOST_A = pictures.lan:8080\r\n"), TextEncoding::utf16be},
    {"unix_lines_no_last_end", "[services]\nhost_b=x\nhost_a = pictures.lan:8080",
     TextEncoding::bytes},
};

class IniFile : public ::testing::TestWithParam<SavedFile> {};

// The utf16be row also shows that section and key match without regard to case and that spaces
// around the equals sign are dropped: "HOST_A = pictures.lan:8080" answers to host_a.
TEST_P(IniFile, ReadsTheValueWhateverTheEncoding) {
    const DecodedText decoded = decode_text_file(GetParam().bytes);
    EXPECT_EQ(decoded.encoding, GetParam().encoding);
    EXPECT_EQ(ini_value(decoded.text, "services", "host_a"), "pictures.lan:8080");
    // A missing key gives nullopt, not an empty string. The next test needs host_c to be absent
    // from every row, or taking it out would not restore the text.
    EXPECT_EQ(ini_value(decoded.text, "services", "host_c"), std::nullopt);
}

TEST_P(IniFile, WritesBackInTheSameEncodingAndKeepsTheRest) {
    const DecodedText decoded = decode_text_file(GetParam().bytes);
    const std::string changed = ini_with_value(decoded.text, "services", "host_c", "nas:8443");
    const std::string bytes = encode_text_file(changed, decoded.encoding);
    const DecodedText again = decode_text_file(bytes);
    EXPECT_EQ(again.encoding, decoded.encoding);
    EXPECT_EQ(ini_value(again.text, "services", "host_c"), "nas:8443");
    EXPECT_EQ(ini_value(again.text, "services", "host_a"), "pictures.lan:8080");
    // Nothing else changed: taking the line out again gives the text back,
    // a last line without its line end included.
    EXPECT_EQ(ini_with_value(again.text, "services", "host_c", std::nullopt), decoded.text);
    // The first two bytes are the whole mark for UTF-16 and the start of the three-byte one for
    // UTF-8; without a mark they are simply the first two characters.
    EXPECT_EQ(bytes.substr(0, 2), GetParam().bytes.substr(0, 2));
}

INSTANTIATE_TEST_SUITE_P(Notepad, IniFile, ::testing::ValuesIn(saved_files),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IniText, SectionsKeysAndCommentsAreHonoured) {
    const std::string text =
        "[other]\r\nhost_a=wrong\r\n[services]\r\n;host_a=commented\r\n# host_b=commented\r\n"
        "host_b = first \r\nhost_b=second\r\n";
    // The host_a under [other] must not leak into [services], and the one there is commented out
    // with a semicolon.
    EXPECT_EQ(ini_value(text, "services", "host_a"), std::nullopt);
    // Of two lines with the same key the first wins, and its value is trimmed.
    EXPECT_EQ(ini_value(text, "services", "host_b"), "first");
    EXPECT_EQ(ini_value(text, "other", "HOST_A"), "wrong");
}

TEST(IniText, SettingReplacesAddsAndRemoves) {
    const std::string text = "; mine\r\n[services]\r\nhost_a=old\r\n\r\n[other]\r\nx=1\r\n";
    EXPECT_EQ(ini_with_value(text, "services", "host_a", "new"),
              "; mine\r\n[services]\r\nhost_a=new\r\n\r\n[other]\r\nx=1\r\n");
    // A new key goes right after the section's last setting, ahead of the blank line that sets off
    // [other].
    EXPECT_EQ(ini_with_value(text, "services", "host_b", "b"),
              "; mine\r\n[services]\r\nhost_a=old\r\nhost_b=b\r\n\r\n[other]\r\nx=1\r\n");
    // Taking out the only key leaves the section's header in place.
    EXPECT_EQ(ini_with_value(text, "services", "host_a", std::nullopt),
              "; mine\r\n[services]\r\n\r\n[other]\r\nx=1\r\n");
    // With no text to take a line end from, the new section gets CRLF.
    EXPECT_EQ(ini_with_value("", "services", "host_a", "a"), "[services]\r\nhost_a=a\r\n");
}

// A text whose last line has no line end keeps it so, whatever is set or
// taken out, and the lines before it are left as they are.
TEST(IniText, ALastLineWithoutItsEndStaysSo) {
    // A value of nullopt means the key is taken out.
    struct Case {
        const char* text;
        const char* key;
        std::optional<std::string> value;
        const char* expected;
    };
    // Added lines copy the line end already in the text, LF in the first row, and fall back to
    // CRLF when there is none, as in the second. Taking out an unended last line also drops the
    // line end before it, so "[services]\r\nhost_a=old" becomes "[services]".
    const Case cases[] = {
        {"[x]\ny=1", "host_a", "a", "[x]\ny=1\n[services]\nhost_a=a"},
        {"[services]", "host_a", "a", "[services]\r\nhost_a=a"},
        {"[services]\r\nhost_a=old", "host_a", "new", "[services]\r\nhost_a=new"},
        {"[services]\r\nhost_a=old", "host_b", "b", "[services]\r\nhost_a=old\r\nhost_b=b"},
        {"[services]\r\nhost_a=old", "host_a", std::nullopt, "[services]"},
        {"[services]\nhost_a=a\nhost_b=b", "host_b", std::nullopt, "[services]\nhost_a=a"},
        {"[services]\nhost_a=a\n[other]\nz=1", "host_b", "b",
         "[services]\nhost_a=a\nhost_b=b\n[other]\nz=1"},
        {"[services]\nhost_a=a\n[other]\nz=1", "host_a", std::nullopt, "[services]\n[other]\nz=1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ini_with_value(c.text, "services", c.key, c.value), c.expected) << c.text;
    }
    // Set and taken out again: the text comes back byte for byte.
    for (const char* text :
         {"[services]\r\nhost_a=old", "[x]\ny=1\n[services]\nz=2", "[services]"}) {
        // For "[services]" this gives "[services]\r\nhost_c=c", and the removal below must take
        // the added CRLF away again.
        const std::string added = ini_with_value(text, "services", "host_c", "c");
        EXPECT_EQ(ini_value(added, "services", "host_c"), "c") << text;
        EXPECT_EQ(ini_with_value(added, "services", "host_c", std::nullopt), text) << text;
    }
}

}  // namespace
}  // namespace wallpaper
