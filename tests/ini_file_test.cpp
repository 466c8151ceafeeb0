// The settings file read once and written back whole in one step, on real
// files in a temporary folder.
#include "switcher/settings/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/file_steps.h"
#include "tests/support/temp_dir.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(IniFile, ManyKeysChangedAndWrittenOnce) {
    const testing::TempDir dir;
    const fs::path path = dir.path() / "wallpaper-switcher.ini";
    write(path, "; mine\r\n[services]\r\nhost_a=old\r\n");
    IniFile file = IniFile::read(path.string());
    file.set("services", "host_a", "new");
    file.set("services", "host_b", std::nullopt);
    file.set("fengjing", "source", "folder");
    // Nothing reaches the disk before write().
    EXPECT_EQ(contents(path), "; mine\r\n[services]\r\nhost_a=old\r\n");
    file.write();
    EXPECT_EQ(contents(path),
              "; mine\r\n[services]\r\nhost_a=new\r\n[fengjing]\r\nsource=folder\r\n");
    EXPECT_FALSE(fs::exists(path.string() + ".part"));
    EXPECT_EQ(IniFile::read(path.string()).value("FengJing", "SOURCE"), "folder");
}

TEST(IniFile, AMissingFileIsEmptyAndMadeOnWrite) {
    const testing::TempDir dir;
    const fs::path path = dir.path() / "new.ini";
    IniFile file = IniFile::read(path.string());
    EXPECT_EQ(file.text(), "");
    EXPECT_FALSE(fs::exists(path));
    file.set("services", "host_a", "a");
    file.write();
    EXPECT_EQ(contents(path), "[services]\r\nhost_a=a\r\n");
}

// The move over the old file is the only step that changes it: when the
// file beside it cannot be made, every old value stays.
TEST(IniFile, AFailedWriteLeavesEveryOldValue) {
    const testing::TempDir dir;
    const fs::path path = dir.path() / "wallpaper-switcher.ini";
    const std::string old = "[services]\r\nhost_a=old\r\n[fengjing]\r\nsource=bing\r\n";
    write(path, old);
    fs::create_directory(path.string() + ".part");
    IniFile file = IniFile::read(path.string());
    file.set("services", "host_a", "new");
    file.set("fengjing", "source", "folder");
    EXPECT_THROW(file.write(), FileError);
    EXPECT_EQ(contents(path), old);
}

TEST(IniFile, KeepsItsFormAndTurnsPlainTextToUtf8) {
    const testing::TempDir dir;
    const fs::path path = dir.path() / "s.ini";
    // A stand-in for the system's code page: one byte for "风".
    IniFile::Form form;
    form.plain_to_utf8 = [](std::string_view bytes) {
        std::string out;
        for (const char c : bytes) out += c == '\x01' ? std::string("风") : std::string(1, c);
        return out;
    };
    form.plain_non_ascii = TextEncoding::utf16le;

    write(path, "[nvsheng]\r\nquery=\x01\r\n");
    IniFile plain = IniFile::read(path.string(), form);
    EXPECT_EQ(plain.value("nvsheng", "query"), "风");
    plain.set("nvsheng", "query", "风景");
    plain.write();
    // Plain text that now holds more than ASCII is written in the form asked for.
    const DecodedText written = decode_text_file(contents(path));
    EXPECT_EQ(written.encoding, TextEncoding::utf16le);
    EXPECT_EQ(written.text, "[nvsheng]\r\nquery=风景\r\n");

    // A file with its own mark keeps it, and is not passed through the code page.
    write(path, encode_text_file("[nvsheng]\r\nquery=\x01\r\n", TextEncoding::utf8_bom));
    IniFile marked = IniFile::read(path.string(), form);
    EXPECT_EQ(marked.value("nvsheng", "query"), "\x01");
    marked.set("services", "host_a", "a");
    marked.write();
    EXPECT_EQ(decode_text_file(contents(path)).encoding, TextEncoding::utf8_bom);

    // ASCII without a mark stays plain bytes.
    write(path, "[services]\nhost_a=a\n");
    IniFile ascii = IniFile::read(path.string(), form);
    ascii.set("services", "host_b", "b");
    ascii.write();
    EXPECT_EQ(contents(path), "[services]\nhost_a=a\nhost_b=b\n");
}

TEST(IniFile, AFileLargerThanASettingsFileIsNotRead) {
    const testing::TempDir dir;
    const fs::path path = dir.path() / "big.ini";
    write(path, std::string(IniFile::max_bytes + 1, ';'));
    try {
        IniFile::read(path.string());
        FAIL() << "read a file of more than 1 MiB";
    } catch (const FileError& error) {
        EXPECT_STREQ(error.reason(), "设置文件超过 1 MB，不是正常的设置文件，没有读取");
    }
}

}  // namespace
}  // namespace wallpaper
