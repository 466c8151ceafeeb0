// The Linux program's settings file: the hosts and the categories' sources it
// names (checked by the rules of switcher/, tested there), and how the
// sources dialog writes it back.
#include "linux/settings_file.h"
#include "linux/kept_choices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "switcher/settings/ini_text.h"
#include "tests/support/test_support.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;

// Two of these end in .invalid, a reserved ending that no real host can have, so a default showing
// through is easy to tell from a host named in a test's file.
const ServiceHostNames defaults{"a.invalid", "picsum.photos", "c.invalid"};

// A plain search that minds case. An empty part is found in any text, so a check with one would
// prove nothing.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each test gets a fresh folder and starts with no settings file in it. The tests change the file
// through write() or the save functions and then parse it again with read(), so what they check
// has been through the disk and not just through memory.
class SettingsFile : public ::testing::Test {
protected:
    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the text is on disk before the next read.
    void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
    std::string text() const { return testing::read_file(file_); }
    FileSettings read() const { return read_settings(file_.string(), defaults); }
    // What the dialog would save for the file as read: every category as it
    // is in force.
    SavedSettings as_read() const {
        const FileSettings settings = read();
        // The picture folder is not copied here: it stays unset, and saving an unset one removes
        // its key. A test that needs it must set it on the result.
        SavedSettings saved{{}, settings.sources.sources, settings.metered_downloads};
        for (std::size_t i = 0; i < 3; ++i) {
            // Only a host that the file names is copied. The others stay empty, so that saving
            // does not write a built-in host into the file as if the user had chosen it.
            if (settings.hosts.named_by[i]) saved.hosts[i] = settings.hosts.hosts[i];
        }
        return saved;
    }

    testing::TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialized in the order of
    // their declaration. Some tests point it at another path before the first save.
    fs::path file_ = dir_.path() / "wallpaper-switcher.ini";
};

TEST_F(SettingsFile, NoFileKeepsTheBuiltInHostsAndSources) {
    const FileSettings settings = read();
    EXPECT_EQ(settings.hosts.hosts, defaults);
    EXPECT_EQ(settings.sources.sources, built_in_sources());
    EXPECT_TRUE(settings.problems().empty());
}

TEST_F(SettingsFile, FileOverDefaultsAndARefusedHostKeepsItsDefault) {
    write("# mine\n[services]\nhost_a=NAS.lan:08080\nhost_b=http://pics.lan/\nhost_c=ftp://x\n");
    const ResolvedHosts resolved = read_host_settings(file_.string(), defaults);
    EXPECT_EQ(resolved.hosts[0], "nas.lan:8080");
    EXPECT_EQ(resolved.hosts[1], "pics.lan");
    EXPECT_EQ(resolved.hosts[2], "c.invalid");
    // An ASSERT, because the lines below index the list: with no problem in it, problems[0] would
    // be out of bounds.
    ASSERT_EQ(resolved.problems.size(), 1u);
    // The message names the file, the key and the value.
    EXPECT_TRUE(contains(resolved.problems[0], file_.string())) << resolved.problems[0];
    EXPECT_TRUE(contains(resolved.problems[0], "host_c")) << resolved.problems[0];
    EXPECT_TRUE(contains(resolved.problems[0], "ftp://x")) << resolved.problems[0];
}

TEST_F(SettingsFile, EachCategorysSectionSetsItsSource) {
    // The spellings vary on purpose: a section name in mixed case, spaces around "=", a value with
    // a space inside, a base with a closing slash and a path that is not ASCII. All must be read
    // without a problem.
    write(
        "[services]\nhost_a=pictures.lan\n"
        "[YingShi]\nsource = wallhaven\nquery = film noir\ncategories=100\n"
        "[fengjing]\nsource=bing\nbase=http://127.0.0.1:8080/\n"
        "[erciyuan]\nsource=folder\nfolder=/home/me/图片/动漫\nquery=kept for later\n");
    const FileSettings settings = read();
    // front() on an empty list would be undefined, but what is streamed into a gtest check is
    // evaluated only when the check fails, and then the list has an entry.
    EXPECT_TRUE(settings.problems().empty()) << settings.problems().front();
    const CategorySources& sources = settings.sources.sources;
    EXPECT_EQ(sources[0].kind, SourceKind::wallhaven);
    EXPECT_EQ(sources[0].query, "film noir");
    EXPECT_EQ(sources[0].wallhaven_categories, "100");
    // Host A is named and 女神 sets nothing: the picture service.
    EXPECT_EQ(sources[2].kind, SourceKind::service);
    // Sources are indexed from 0, while the window's choices count categories from 1: fengjing is
    // sources[3] here and category 4 in read_choices().
    EXPECT_EQ(sources[3].kind, SourceKind::bing);
    EXPECT_EQ(sources[3].base, "http://127.0.0.1:8080");
    EXPECT_EQ(sources[4].kind, SourceKind::folder);
    EXPECT_EQ(sources[4].folder, "/home/me/图片/动漫");
    EXPECT_EQ(sources[4].query, "kept for later");
    EXPECT_EQ(settings.hosts.hosts[0], "pictures.lan");
}

TEST_F(SettingsFile, ARefusedValueIsNamedWithItsPlaceKeyAndValue) {
    // Each key with a kind that reads it.
    struct Case {
        const char* section;
        // Empty when the row tests the source key itself; then no second source line is written.
        const char* kind;
        const char* key;
        const char* value;
    };
    // In the control character row the escape ends before "z", which is no hex digit, so the value
    // holds the byte 1 followed by "z". In the last row "folder" is a valid kind, and what is
    // refused is choosing it without naming a folder.
    const Case cases[] = {
        {"yingshi", "", "source", "ftp"},
        {"nvsheng", "wallhaven", "categories", "2"},
        {"fengjing", "bing", "base", "ftp://bing.example"},
        {"fengjing", "bing", "base", "https://bing.example/path"},
        {"erciyuan", "folder", "folder", "/tmp/a\x01z"},
        {"erciyuan", "", "source", "folder"},  // without its folder
    };
    for (const Case& c : cases) {
        // The second row, for example, gives "[nvsheng]\ncategories=2\nsource=wallhaven\n". The
        // source line is needed because a value is checked only when the category's kind reads it.
        write(std::string("[") + c.section + "]\n" + c.key + "=" + c.value + "\n" +
              (*c.kind ? std::string("source=") + c.kind + "\n" : ""));
        const FileSettings settings = read();
        const std::vector<std::string> problems = settings.problems();
        // Exactly one: a bad value must not be reported twice, nor bring up a second complaint
        // about the source that it spoils.
        ASSERT_EQ(problems.size(), 1u) << c.section << " " << c.key << "=" << c.value;
        const std::string& said = problems[0];
        for (const std::string& part : {file_.string(), std::string("[") + c.section + "]",
                                        std::string(c.key), std::string(c.value)}) {
            EXPECT_TRUE(contains(said, part)) << said << "\n lacks " << part;
        }
        // The category keeps its built-in source.
        const std::size_t index = static_cast<std::size_t>(
            std::find_if(categories.begin(), categories.end(),
                         [&](const Category& category) { return category.key == c.section; }) -
            categories.begin());
        // The whole source falls back, not just the refused field: fengjing with source=bing and a
        // bad base does not stay on bing with another base. The lookup above compares keys
        // exactly, so the rows must spell their sections as the keys are spelled.
        EXPECT_EQ(settings.sources.sources[index], built_in_sources()[index]) << said;
    }
}

TEST_F(SettingsFile, SavingKeepsEverythingElseInTheFile) {
    // Mixes what the save must change with what it must leave: comments, a section the program
    // does not know, and keys that the category's present kind may not use.
    write(
        "# my own notes\n[services]\nhost_a=pictures.lan\n; why B is off\nhost_b=old.lan\n"
        "[erciyuan]\nbase=http://127.0.0.1:9\ncategories=110\nsource=service\n"
        "[someone-elses]\nx=1\n");
    SavedSettings saved = as_read();
    // An emptied host means that its key is to be removed, so host B goes back to its default,
    // picsum.photos, at the next read. The comment line above the key stays.
    saved.hosts[1].reset();
    saved.hosts[2] = "pics.lan:8443";
    saved.sources[4].kind = SourceKind::wallhaven;
    saved.sources[4].query = "landscape";
    // The file has no section for this category yet, so the save has to add one.
    saved.sources[1].kind = SourceKind::folder;
    saved.sources[1].folder = "/srv/pictures";
    save_settings(file_.string(), saved);

    const std::string after = text();
    for (const char* kept : {"# my own notes\n", "; why B is off\n", "[someone-elses]\nx=1\n",
                             "base=http://127.0.0.1:9\n", "categories=110\n"}) {
        EXPECT_TRUE(contains(after, kept)) << after << "\n lacks " << kept;
    }
    EXPECT_FALSE(contains(after, "host_b")) << after;
    EXPECT_FALSE(contains(after, "\r\n")) << "the file's own line ends";
    const FileSettings settings = read();
    EXPECT_TRUE(settings.problems().empty());
    EXPECT_EQ(settings.hosts.hosts[0], "pictures.lan");
    EXPECT_EQ(settings.hosts.hosts[1], "picsum.photos");
    EXPECT_EQ(settings.hosts.hosts[2], "pics.lan:8443");
    EXPECT_EQ(settings.sources.sources[4].kind, SourceKind::wallhaven);
    EXPECT_EQ(settings.sources.sources[4].query, "landscape");
    // The search service picks up the categories and the base that stood in the file while the
    // source was still "service": changing the kind does not reset the other keys.
    EXPECT_EQ(settings.sources.sources[4].wallhaven_categories, "110");
    EXPECT_EQ(settings.sources.sources[4].base, "http://127.0.0.1:9");
    EXPECT_EQ(settings.sources.sources[1].kind, SourceKind::folder);
    EXPECT_EQ(settings.sources.sources[1].folder, "/srv/pictures");
    // Saved again unchanged, the file stays as it is.
    save_settings(file_.string(), as_read());
    // Saving what was just read must not change a byte, or each save would make the file grow or
    // drift.
    EXPECT_EQ(text(), after);
}

// Uses one SavedSettings for both saves, so the only thing that differs between them is the flag.
TEST_F(SettingsFile, MeteredDownloadsAreKeptOnlyWhileAllowed) {
    write("# mine\n[switcher]\ncategory=fengjing\n");
    EXPECT_FALSE(read().metered_downloads);
    SavedSettings saved = as_read();
    saved.metered_downloads = true;
    save_settings(file_.string(), saved);
    EXPECT_TRUE(read().metered_downloads);
    EXPECT_EQ(ini_value(text(), "switcher", "metered_downloads"), "1");
    EXPECT_EQ(ini_value(text(), "switcher", "category"), "fengjing");
    // Off is the default: the key goes.
    saved.metered_downloads = false;
    save_settings(file_.string(), saved);
    // Only the start is compared, because the save may also add the categories' sections further
    // down. The lines that were there must come back exactly once the key is gone.
    EXPECT_TRUE(text().starts_with("# mine\n[switcher]\ncategory=fengjing\n")) << text();
    EXPECT_FALSE(ini_value(text(), "switcher", "metered_downloads"));
    EXPECT_FALSE(read().metered_downloads);
    // Only a 1 allows it.
    for (const char* value : {"1", " 1 ", "0", "yes", "", "2"}) {
        write(std::string("[switcher]\nmetered_downloads=") + value + "\n");
        // Looking for a '1' gives the right expectation for this list only: "1" and " 1 " allow
        // it, the other four do not. A value such as "10" would need its expected result written
        // out.
        EXPECT_EQ(read().metered_downloads, std::string_view(value).find('1') != std::string::npos)
            << value;
    }
}

// "保存" writes the field of the kind chosen only: a search left in the
// hidden field of a category switched to a folder is not written, a refused
// stored value of the chosen kind is replaced, and a refused value of
// another kind stays but no longer keeps the category from its folder.
TEST_F(SettingsFile, SavingWritesOnlyTheChosenKindsField) {
    const std::string long_query(201, 'q');
    // One refused value under the kind in use and one under a kind that is not: the relative
    // folder counts against erciyuan, while the long search in fengjing goes unread.
    write("[erciyuan]\nsource=folder\nfolder=relative/path\n[fengjing]\nquery=" + long_query +
          "\n");
    const FileSettings before = read();
    ASSERT_EQ(before.sources.refused[4].size(), 1u);
    // "asked" keeps what the file says even when it is refused, while "sources" holds what is in
    // force instead.
    EXPECT_EQ(before.sources.asked[4].folder, "relative/path");
    EXPECT_EQ(before.sources.refused[3].size(), 0u) << "fengjing's source reads no search";

    SavedSettings saved = as_read();
    saved.sources[4].kind = SourceKind::folder;
    saved.sources[4].folder = "/srv/动漫";
    // The tab is in a field that the folder kind does not use, so it must neither stop the save
    // nor reach the file.
    saved.sources[4].query = "pasted before the switch\tto a folder";
    saved.sources[3].kind = SourceKind::folder;
    saved.sources[3].folder = "/srv/风景";
    save_settings(file_.string(), saved);

    const std::string after = text();
    EXPECT_FALSE(contains(after, "pasted before")) << after;
    // The folder is replaced in its own key: a leftover line with the old path could still be read
    // and refused.
    EXPECT_FALSE(contains(after, "relative/path")) << after;
    EXPECT_TRUE(contains(after, long_query)) << "another kind's field is left as it is";
    const FileSettings settings = read();
    // The long search is still in the file, yet nothing is reported: fengjing now reads a folder,
    // and a search is judged only for a kind that uses it.
    EXPECT_TRUE(settings.problems().empty()) << settings.problems().front();
    EXPECT_EQ(settings.sources.sources[4].folder, "/srv/动漫");
    EXPECT_EQ(settings.sources.sources[3].kind, SourceKind::folder);
    EXPECT_EQ(settings.sources.sources[3].folder, "/srv/风景");
}

// "图片保存到" is kept in the file's [switcher] section, and emptied it goes.
TEST_F(SettingsFile, ThePictureFolderIsKeptAndEmptiedItGoes) {
    write("[switcher]\ninterval=15\n");
    EXPECT_EQ(read().picture_folder, std::nullopt);
    SavedSettings saved = as_read();
    saved.picture_folder = "/srv/我的 壁纸";
    save_settings(file_.string(), saved);
    EXPECT_EQ(read().picture_folder, "/srv/我的 壁纸");
    EXPECT_TRUE(contains(text(), "interval=15\n")) << text();
    // An unset folder removes the key, while the interval in the same section is not touched by
    // either save.
    saved.picture_folder.reset();
    save_settings(file_.string(), saved);
    EXPECT_EQ(read().picture_folder, std::nullopt);
    EXPECT_FALSE(contains(text(), "picture_folder")) << text();
}

// A settings file that is there but cannot be read is told, not taken for
// a missing one.
TEST_F(SettingsFile, AFileThatCannotBeReadIsTold) {
    // A folder in the file's place exists but cannot be read as a file. Unlike taking away the
    // read permission, this also works when the tests run as root.
    fs::create_directory(file_);
    const FileSettings settings = read();
    ASSERT_FALSE(settings.unreadable.empty());
    EXPECT_TRUE(contains(settings.unreadable, file_.string())) << settings.unreadable;
    ASSERT_FALSE(settings.problems().empty());
    // The unreadable file comes first in the list, so whoever shows just the first problem shows
    // this one.
    EXPECT_EQ(settings.problems()[0], settings.unreadable);
}

// The search of 影视 or 女神 cleared in the dialog stays cleared: no words,
// not their default "movies" and "women" back at the next start.
TEST_F(SettingsFile, AClearedSearchIsSavedAsNoWords) {
    // One category has no query line and the other has one, so the save must both add an empty
    // value and empty an existing one. The first reads as "movies" because a missing key means the
    // default.
    write("[yingshi]\nsource=wallhaven\n[nvsheng]\nsource=wallhaven\nquery=women portrait\n");
    ASSERT_EQ(read().sources.sources[0].query, "movies");
    ASSERT_EQ(read().sources.sources[2].query, "women portrait");
    SavedSettings saved = as_read();
    for (const std::size_t c : {0u, 2u}) saved.sources[c].query = "";
    save_settings(file_.string(), saved);
    for (const std::size_t c : {0u, 2u}) {
        EXPECT_EQ(read().sources.sources[c].kind, SourceKind::wallhaven) << c;
        // An empty value and a missing key must stay distinct: if the save dropped the empty line,
        // yingshi would read as "movies" again.
        EXPECT_EQ(read().sources.sources[c].query, "") << c << "\n" << text();
    }
    EXPECT_TRUE(read().problems().empty());
    // Saved again as read, it stays so.
    save_settings(file_.string(), as_read());
    EXPECT_EQ(read().sources.sources[0].query, "");
    // This word equals the default, but the file now holds an empty search. The save must still
    // replace that line, or the search would stay cleared.
    saved.sources[0].query = "movies";
    save_settings(file_.string(), saved);
    EXPECT_EQ(read().sources.sources[0].query, "movies");
}

TEST_F(SettingsFile, FolderNamesComeBackAsTheyWereSaved) {
    // These hold characters that mean something to a shell or in an ini file. In "/tmp/a=b;c#d
    // [e]" only the "=" after the key divides the line; the later one, the ";", the "#" and the
    // brackets belong to the path.
    const char* folders[] = {
        "/home/me/图片/我的 壁纸", "/tmp/$(touch /tmp/owned)/`id`", "/tmp/\"quoted\" and 'single'",
        "/tmp/a=b;c#d [e]",        "/media/nas/照片 2024",
    };
    // The first round makes the file and each later one replaces the folder saved before it, so a
    // piece left over from a longer path would show.
    for (const char* folder : folders) {
        SavedSettings saved = as_read();
        saved.sources[4].kind = SourceKind::folder;
        saved.sources[4].folder = folder;
        save_settings(file_.string(), saved);
        const FileSettings settings = read();
        EXPECT_TRUE(settings.problems().empty()) << folder;
        EXPECT_EQ(settings.sources.sources[4].kind, SourceKind::folder);
        EXPECT_EQ(settings.sources.sources[4].folder, folder);
    }
    // Written whole and renamed: nothing else is left beside the file.
    EXPECT_EQ(testing::folder_entries(dir_.path()),
              std::vector<std::string>{"wallpaper-switcher.ini"});
}

// The preview lays the entered settings over what the file says and checks them by the same rules
// as a read, so a mistake is reported before anything is saved.
TEST_F(SettingsFile, WhatEnteredSettingsWouldPutInForceWithoutWritingThem) {
    write("[fengjing]\nsource=bing\nbase=http://127.0.0.1:9\n");
    const std::string before = text();
    SavedSettings saved = as_read();
    // Another kind starts from that kind's own defaults; the file's other
    // keys still apply.
    saved.sources[3].kind = SourceKind::wallhaven;
    saved.sources[3].query = "forest";
    // Refused for its space. It must be the single problem reported, and it must not keep the
    // change of source from taking effect.
    saved.hosts[1] = "bad host";
    const FileSettings preview = settings_with(file_.string(), saved, defaults);
    EXPECT_EQ(preview.sources.sources[3].kind, SourceKind::wallhaven);
    EXPECT_EQ(preview.sources.sources[3].query, "forest");
    // The file has no categories key, so this is the default of the search service; the base on
    // the next line comes from the file, where it was written for bing.
    EXPECT_EQ(preview.sources.sources[3].wallhaven_categories, "111");
    EXPECT_EQ(preview.sources.sources[3].base, "http://127.0.0.1:9");
    ASSERT_EQ(preview.problems().size(), 1u);
    EXPECT_TRUE(contains(preview.problems()[0], "host_b")) << preview.problems()[0];
    EXPECT_EQ(text(), before);
}

TEST_F(SettingsFile, ANewFileAndItsFolderAreMade) {
    // Two folder levels are missing, so making just the last one would not be enough.
    file_ = dir_.path() / "config" / "wallpaper-switcher" / "wallpaper-switcher.ini";
    SavedSettings saved{{}, built_in_sources()};
    saved.hosts[0] = "pictures.lan";
    save_settings(file_.string(), saved);
    const std::string made = text();
    EXPECT_TRUE(made.starts_with("# ")) << made;
    EXPECT_FALSE(contains(made, "\r\n")) << made;
    for (const Category& category : categories) {
        // A new file spells out a source for each category, directly under its section's name, so
        // the user can see where to edit it by hand.
        EXPECT_TRUE(contains(made, "[" + std::string(category.key) + "]\nsource=")) << made;
    }
    const FileSettings settings = read();
    EXPECT_EQ(settings.hosts.hosts[0], "pictures.lan");
    // Naming host A in the same save must not change the sources that were saved with it.
    EXPECT_EQ(settings.sources.sources, built_in_sources());
}

TEST_F(SettingsFile, AFileSavedByNotepadKeepsItsEncoding) {
    // The encoded text goes to disk as raw bytes. The save has to decode it, change it and encode
    // it the same way again, keeping its "\r\n" line ends too.
    write(encode_text_file("[services]\r\nhost_a=pictures.lan\r\n", TextEncoding::utf16le));
    SavedSettings saved = as_read();
    saved.sources[4].kind = SourceKind::folder;
    saved.sources[4].folder = "/srv/动漫";
    save_settings(file_.string(), saved);
    // text() gives the bytes as they lie on disk, so they are decoded before searching; the plain
    // words would not be found in UTF-16.
    const DecodedText decoded = decode_text_file(text());
    EXPECT_EQ(decoded.encoding, TextEncoding::utf16le);
    EXPECT_TRUE(contains(decoded.text, "folder=/srv/动漫\r\n")) << decoded.text;
    EXPECT_EQ(read().sources.sources[4].folder, "/srv/动漫");
}

TEST_F(SettingsFile, ALinkedFileIsRewrittenWhereItLies) {
    const fs::path real = dir_.path() / "dotfiles" / "switcher.ini";
    fs::create_directories(real.parent_path());
    std::ofstream(real) << "[services]\nhost_a=pictures.lan\n";
    fs::create_symlink(real, file_);
    SavedSettings saved = as_read();
    saved.sources[0].kind = SourceKind::bing;
    save_settings(file_.string(), saved);
    // Renaming a new file onto the link itself would replace the link with a plain file and leave
    // the real one unchanged, so the save has to follow the link first.
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_TRUE(contains(testing::read_file(real), "[yingshi]\nsource=bing\n"));
}

// A link whose file is not there yet (a dotfiles folder not filled yet):
// the file is made where the link points, through links of links, absolute
// or relative; the links stay.
TEST_F(SettingsFile, ALinkToAFileNotThereYetMakesItWhereItPoints) {
    const fs::path real = dir_.path() / "dotfiles" / "switcher" / "switcher.ini";
    // The inner "switcher" folder is left out, so the save must also make the folder that the last
    // link points into.
    fs::create_directories(dir_.path() / "dotfiles");
    // A relative target counts from the folder the link is in, not from the working directory:
    // this one leads to middle.ini, whose own link is absolute.
    fs::create_symlink("dotfiles/middle.ini", file_);
    fs::create_symlink(real, dir_.path() / "dotfiles" / "middle.ini");
    save_choices(file_.string(), {3, "15"});
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_TRUE(fs::is_symlink(dir_.path() / "dotfiles" / "middle.ini"));
    EXPECT_EQ(read_choices(file_.string()).category, 3);
    EXPECT_TRUE(contains(testing::read_file(real), "interval=15")) << testing::read_file(real);

    // Links in a ring lead to no file: refused, nothing replaced.
    const fs::path ring = dir_.path() / "ring.ini";
    // The link points at itself, the smallest ring. Following it without a limit would never end,
    // so the save must give up with an error.
    fs::create_symlink("ring.ini", ring);
    EXPECT_THROW(save_choices(ring.string(), {3, "15"}), SettingsSaveError);
    EXPECT_TRUE(fs::is_symlink(ring));
}

TEST_F(SettingsFile, AFileThatCannotBeWrittenIsNamedAndLeftAlone) {
    // Its folder is a file: nothing can be made in it.
    const fs::path blocker = dir_.path() / "config";
    std::ofstream(blocker) << "not a folder";
    file_ = blocker / "wallpaper-switcher.ini";
    try {
        save_settings(file_.string(), SavedSettings{{}, built_in_sources()});
        // Reached only if the save did not throw. An error of another type is not caught here and
        // fails the test as well.
        FAIL() << "saved into a file";
    } catch (const SettingsSaveError& error) {
        const std::string said = error.what();
        EXPECT_TRUE(contains(said, "无法保存设置文件 " + file_.string())) << said;
        EXPECT_TRUE(contains(said, "原因：")) << said;
    }
    // The obstacle must survive: the save may not clear away a file to make room for its folder.
    EXPECT_EQ(testing::read_file(blocker), "not a folder");
}

// ---- the window's choices, kept for the next start ----

TEST_F(SettingsFile, ChoicesComeBackAndEverythingElseStays) {
    const std::string before =
        "# mine\n[services]\nhost_a=pictures.lan\n# my NAS\n[fengjing]\nsource=bing\n";
    write(before);
    EXPECT_FALSE(read_choices(file_.string()).category);
    EXPECT_FALSE(read_choices(file_.string()).interval_text);

    // An empty field means "leave as it is", so the second call, which brings only the interval,
    // must not remove the category that the first one wrote.
    save_choices(file_.string(), {4, std::nullopt});
    save_choices(file_.string(), {std::nullopt, "15"});
    const KeptChoices kept = read_choices(file_.string());
    EXPECT_EQ(kept.category, 4);
    EXPECT_EQ(kept.interval_text, "15");
    const std::string after = text();
    // The file had no [switcher] section, so it is added after the old text, which stays byte for
    // byte at the start.
    EXPECT_EQ(after.substr(0, before.size()), before);
    // The category is stored by its key and not by its number: 4 becomes "fengjing", and reading
    // turns it back into 4.
    EXPECT_EQ(ini_value(after, "switcher", "category"), "fengjing");
    EXPECT_EQ(ini_value(after, "switcher", "interval"), "15");
    // The other settings read as before.
    EXPECT_EQ(read().hosts.hosts[0], "pictures.lan");

    // A later choice replaces the earlier one, in place.
    save_choices(file_.string(), {1, "0.5"});
    EXPECT_EQ(read_choices(file_.string()).category, 1);
    EXPECT_EQ(read_choices(file_.string()).interval_text, "0.5");
    EXPECT_EQ(ini_value(text(), "switcher", "category"), "yingshi");
}

TEST_F(SettingsFile, ChoicesTheProgramCannotUseAreTheFirstStartsOnes) {
    struct Case {
        // Holds the lines that go under [switcher], not a section's name.
        const char* section;
        std::optional<int> category;
        std::optional<std::string> interval;
    };
    // Keys are matched without regard to case and values are trimmed. "wallhaven" is a kind of
    // source and no category, and a bare "3" is no key either. An interval of 0 is accepted, while
    // a negative one, an empty one and a word are not.
    const Case cases[] = {
        {"category=FengJing\ninterval= 2.5 \n", 4, "2.5"},
        {"category=erciyuan\ninterval=0\n", 5, "0"},
        {"category=wallhaven\ninterval=abc\n", std::nullopt, std::nullopt},
        {"category=\ninterval=\n", std::nullopt, std::nullopt},
        {"category=3\ninterval=-1\n", std::nullopt, std::nullopt},
    };
    // A refused choice is simply left empty, without an error, so the caller can start as if
    // nothing had been kept.
    for (const Case& c : cases) {
        write(std::string("[switcher]\n") + c.section);
        const KeptChoices kept = read_choices(file_.string());
        EXPECT_EQ(kept.category, c.category) << c.section;
        EXPECT_EQ(kept.interval_text, c.interval) << c.section;
    }
}

TEST_F(SettingsFile, ChoicesMakeTheFileWhenThereIsNone) {
    const fs::path file = dir_.path() / "new" / "wallpaper-switcher.ini";
    save_choices(file.string(), {2, "1"});
    EXPECT_EQ(read_choices(file.string()).category, 2);
    EXPECT_EQ(read_choices(file.string()).interval_text, "1");
}

// Choices may come faster than they are worth writing. Just the last one of each kind has to reach
// the file, and it must be there once the keeper is gone.
TEST_F(SettingsFile, TheKeeperWritesTheLastChoiceOfEachKindBeforeItEnds) {
    write("[services]\nhost_a=pictures.lan\n");
    {
        // The inner block matters: the keeper's destructor finishes the writing, so the file is
        // read only after it has closed.
        ChoiceKeeper keeper(file_.string(), read_choices(file_.string()));
        for (int number = 1; number <= 4; ++number) keeper.keep_category(number);
        keeper.keep_interval("3");
        keeper.keep_interval("15");
        // latest() answers with the newest choices at once, whether or not they have reached the
        // file yet.
        EXPECT_EQ(keeper.latest().category, 4);
        EXPECT_EQ(keeper.latest().interval_text, "15");
    }
    const KeptChoices kept = read_choices(file_.string());
    EXPECT_EQ(kept.category, 4);
    EXPECT_EQ(kept.interval_text, "15");
    EXPECT_EQ(read().hosts.hosts[0], "pictures.lan");
}

}  // namespace
}  // namespace wallpaper
