// The picture settings as the Windows program reads and writes them, under
// Wine: the INI beside a portable copy in each form Notepad saves, the
// registry, which wins, what a refused value tells the user, and "保存"
// read back. Each test has its own INI folder (with a Chinese name) and its
// own registry key.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "window/messages.h"

#include "platform/win_text.h"
#include "switcher/settings/ini_text.h"
#include "tests/support/chinese_text.h"
#include "tests/wine/wine_test_support.h"
#include "window/picture_settings_win.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;

const std::wstring test_key = L"Software\\Vemrak\\WallpaperSwitcherSettingsTest";
const std::string folder_path = "D:\\图片\\风景";

constexpr std::size_t yingshi = 0;
constexpr std::size_t suiji = 1;
constexpr std::size_t nvsheng = 2;
constexpr std::size_t fengjing = 3;
constexpr std::size_t erciyuan = 4;

std::string ansi(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void set_value(const std::wstring& subkey, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    const std::wstring path = subkey.empty() ? test_key : test_key + L"\\" + subkey;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

std::optional<std::wstring> get_value(const std::wstring& subkey, const wchar_t* name) {
    wchar_t value[1024];
    DWORD size = sizeof value;
    const std::wstring path = subkey.empty() ? test_key : test_key + L"\\" + subkey;
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(value);
}

bool key_exists(const std::wstring& subkey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, (test_key + L"\\" + subkey).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

class PictureSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, test_key.c_str());
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        folder_ = fs::path(temp) /
                  (L"便携版-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   to_utf16(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        ini_ = folder_ / L"wallpaper-switcher.ini";
    }
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, test_key.c_str());
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    PictureSettingsStore store() const { return PictureSettingsStore(ini_.wstring(), test_key); }
    PictureSettings resolved() const { return resolve_picture_settings(store()); }

    fs::path folder_;
    fs::path ini_;
};

// One INI, as each encoding Notepad offers writes it, sets 风景 to a folder
// with a Chinese path: the path arrives whole.
TEST_F(PictureSettingsTest, IniInEveryEncodingGivesTheChineseFolder) {
    const std::string text =
        "; 我的设置\r\n[fengjing]\r\nsource = folder\r\nfolder = " + folder_path +
        "\r\n[nvsheng]\r\nquery=风景 -people\r\n";
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"UTF-16 LE with its mark", encode_text_file(text, TextEncoding::utf16le)},
        {"UTF-16 BE with its mark", encode_text_file(text, TextEncoding::utf16be)},
        {"UTF-8 with its mark", encode_text_file(text, TextEncoding::utf8_bom)},
        {"UTF-8 without a mark", text},
        {"the ANSI code page", ansi(to_utf16(text))},
    };
    for (const Case& c : cases) {
        if (std::string(c.name) == "the ANSI code page" && GetACP() != 936) {
            ADD_FAILURE() << "this prefix's ANSI code page is " << GetACP()
                          << ", not GBK: run with LANG=zh_CN.UTF-8";
            continue;
        }
        write_bytes(ini_, c.bytes);
        const PictureSettings settings = resolved();
        EXPECT_TRUE(settings.sources.problems.empty()) << c.name;
        EXPECT_EQ(settings.sources.sources[fengjing].kind, SourceKind::folder) << c.name;
        EXPECT_EQ(settings.sources.sources[fengjing].folder, folder_path) << c.name;
        EXPECT_EQ(settings.sources.sources[nvsheng].query, "风景 -people") << c.name;
        // The others keep what the build gives them.
        EXPECT_EQ(settings.sources.sources[erciyuan], built_in_sources()[erciyuan]) << c.name;
    }
}

TEST_F(PictureSettingsTest, RegistrySubkeysSetTheSources) {
    set_value(L"Sources\\fengjing", L"source", L"folder");
    set_value(L"Sources\\fengjing", L"folder", to_utf16(folder_path));
    set_value(L"Sources\\erciyuan", L"source", L"wallhaven");
    set_value(L"Sources\\erciyuan", L"query", L"landscape");
    set_value(L"Sources\\erciyuan", L"base", L"http://LOCALHOST:8080/");
    set_value(L"Sources\\yingshi", L"source", L"bing");
    const PictureSettings settings = resolved();
    EXPECT_TRUE(settings.sources.problems.empty());
    const CategorySources& sources = settings.sources.sources;
    EXPECT_EQ(sources[fengjing].kind, SourceKind::folder);
    EXPECT_EQ(sources[fengjing].folder, folder_path);
    EXPECT_EQ(sources[erciyuan].kind, SourceKind::wallhaven);
    EXPECT_EQ(sources[erciyuan].query, "landscape");
    EXPECT_EQ(sources[erciyuan].base, "http://localhost:8080");
    EXPECT_EQ(sources[yingshi].kind, SourceKind::bing);
    EXPECT_EQ(sources[yingshi].base, "https://cn.bing.com");
}

TEST_F(PictureSettingsTest, TheIniWinsKeyByKeyOverTheRegistry) {
    set_value(L"Sources\\fengjing", L"source", L"folder");
    set_value(L"Sources\\fengjing", L"folder", L"D:\\注册表里的");
    set_value(L"Sources\\suiji", L"source", L"bing");
    write_bytes(ini_, encode_text_file("[fengjing]\r\nfolder=" + folder_path + "\r\n",
                                       TextEncoding::utf16le));
    const PictureSettings settings = resolved();
    EXPECT_TRUE(settings.sources.problems.empty());
    EXPECT_EQ(settings.sources.sources[fengjing].kind, SourceKind::folder);
    EXPECT_EQ(settings.sources.sources[fengjing].folder, folder_path);
    EXPECT_EQ(settings.sources.sources[suiji].kind, SourceKind::bing);
    // Without the INI, the registry alone.
    fs::remove(ini_);
    EXPECT_EQ(resolved().sources.sources[fengjing].folder, "D:\\注册表里的");
}

// A refused value is told naming where it is, the key and the value, and
// leaves only its category at the default.
TEST_F(PictureSettingsTest, RefusedValuesNameTheirPlaceKeyAndValue) {
    write_bytes(ini_, encode_text_file("[erciyuan]\r\nsource=ftp\r\n[yingshi]\r\n"
                                       "source=wallhaven\r\ncategories=12\r\n",
                                       TextEncoding::utf8_bom));
    set_value(L"Sources\\fengjing", L"source", L"folder");
    const PictureSettings settings = resolved();
    const std::vector<std::string>& problems = settings.sources.problems;
    ASSERT_EQ(problems.size(), 3u);
    const std::string ini = to_utf8(ini_.wstring());
    struct Expected {
        std::string place;
        std::string what;
    };
    const Expected expected[] = {
        {ini + " 中 [yingshi] 的 categories = “12” 无效：", "影视 将使用默认的图片来源"},
        {"注册表 HKCU\\Software\\Vemrak\\WallpaperSwitcherSettingsTest 中 Sources\\fengjing 的 "
         "source = “folder” 无效：选了本地文件夹，但没有填 folder",
         "风景 将使用默认的图片来源"},
        {ini + " 中 [erciyuan] 的 source = “ftp” 无效：", "二次元 将使用默认的图片来源"},
    };
    for (const Expected& e : expected) {
        const bool found = std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
            return p.find(e.place) != std::string::npos && p.find(e.what) != std::string::npos;
        });
        EXPECT_TRUE(found) << e.place;
    }
    for (const std::size_t c : {yingshi, fengjing, erciyuan}) {
        EXPECT_EQ(settings.sources.sources[c], built_in_sources()[c]) << c;
    }
}

TEST_F(PictureSettingsTest, AHostNamedInTheRegistryPutsItsCategoriesOnTheService) {
    set_value(L"", L"HostA", L"pictures.lan:8080");
    const PictureSettings settings = resolved();
    EXPECT_EQ(settings.hosts.hosts[0], "pictures.lan:8080");
    for (const std::size_t c : {yingshi, nvsheng, fengjing}) {
        EXPECT_EQ(settings.sources.sources[c].kind, SourceKind::service) << c;
    }
    EXPECT_EQ(settings.sources.sources[erciyuan], built_in_sources()[erciyuan]);
}

// The dialog's host fields showing `hosts`, untouched.
HostFields fields(const ServiceHostNames& hosts) { return {hosts[0], hosts[1], hosts[2]}; }

SourceChoices choices_of(const CategorySources& sources) {
    SourceChoices choices;
    for (std::size_t c = 0; c < sources.size(); ++c) {
        choices[c] = {sources[c].kind, sources[c].folder, sources[c].query};
    }
    return choices;
}

// "保存" into an INI that was ASCII: a Chinese folder makes it UTF-16 with its
// mark, the user's other lines stay, and it reads back as saved.
TEST_F(PictureSettingsTest, SavingAChineseFolderIntoTheIniReadsBack) {
    write_bytes(ini_, "; portable\r\n[services]\r\nhost_b=picsum.photos\r\n");
    SourceChoices choices = choices_of(built_in_sources());
    choices[fengjing] = {SourceKind::folder, folder_path, ""};
    store().save(fields(built_in_hosts()), choices);

    const DecodedText written = decode_text_file(testing::read_file(ini_));
    EXPECT_EQ(written.encoding, TextEncoding::utf16le);
    EXPECT_EQ(written.text,
              "; portable\r\n[services]\r\nhost_b=picsum.photos\r\n"
              "[fengjing]\r\nsource=folder\r\nfolder=" +
                  folder_path + "\r\n");
    const PictureSettings settings = resolved();
    EXPECT_EQ(settings.sources.sources[fengjing].folder, folder_path);
    EXPECT_EQ(settings.sources.sources[fengjing].kind, SourceKind::folder);
    // Nothing went to the registry.
    EXPECT_FALSE(key_exists(L"Sources\\fengjing"));

    // Back to the default: the section keeps no source, but the folder stays
    // for a later switch back.
    choices[fengjing].kind = built_in_sources()[fengjing].kind;
    store().save(fields(built_in_hosts()), choices);
    EXPECT_EQ(ini_value(decode_text_file(testing::read_file(ini_)).text, "fengjing", "source"),
              std::nullopt);
    EXPECT_EQ(resolved().sources.sources[fengjing].kind, built_in_sources()[fengjing].kind);
    EXPECT_EQ(resolved().sources.sources[fengjing].folder, folder_path);
}

// "保存" writes the field of the kind chosen only, and a refused value, shown
// in the dialog as stored, is replaced by what the user saves there, even by
// what would apply anyway: read back, nothing is refused any more.
TEST_F(PictureSettingsTest, SavingWritesTheChosenFieldAndReplacesARefusedValue) {
    set_value(L"Sources\\erciyuan", L"source", L"folder");
    set_value(L"Sources\\erciyuan", L"folder", L"图片\\二次元");  // not a whole path
    set_value(L"Sources\\nvsheng", L"query", std::wstring(201, L'q'));
    set_value(L"Sources\\suiji", L"source", L"flickr");
    const PictureSettings before = resolved();
    ASSERT_EQ(before.problems().size(), 3u);
    EXPECT_EQ(before.sources.sources[erciyuan], built_in_sources()[erciyuan]);
    EXPECT_EQ(before.sources.asked[erciyuan].kind, SourceKind::folder);
    EXPECT_EQ(before.sources.asked[erciyuan].folder, "图片\\二次元");
    ASSERT_EQ(before.sources.refused[erciyuan].size(), 1u);
    EXPECT_EQ(before.sources.refused[erciyuan][0].key, "folder");

    // As the dialog shows them, each mended: the folder made whole, the
    // search set back to the default's, the kind left at the default shown.
    SourceChoices choices = choices_of(before.sources.asked);
    choices[erciyuan].folder = folder_path;
    choices[nvsheng].query = std::string(category(3).wallhaven_query);
    // A search pasted into 风景's field before it was switched to a folder.
    choices[fengjing] = {SourceKind::folder, folder_path, "pasted\tbefore the switch"};
    store().save(fields(built_in_hosts()), choices);

    EXPECT_EQ(get_value(L"Sources\\erciyuan", L"folder"), to_utf16(folder_path));
    EXPECT_EQ(get_value(L"Sources\\nvsheng", L"query"), std::nullopt);
    EXPECT_EQ(get_value(L"Sources\\suiji", L"source"), std::nullopt);
    EXPECT_EQ(get_value(L"Sources\\fengjing", L"query"), std::nullopt);
    const PictureSettings after = resolved();
    EXPECT_TRUE(after.problems().empty()) << after.problems().front();
    EXPECT_EQ(after.sources.sources[erciyuan].kind, SourceKind::folder);
    EXPECT_EQ(after.sources.sources[erciyuan].folder, folder_path);
    EXPECT_EQ(after.sources.sources[fengjing].kind, SourceKind::folder);
    EXPECT_EQ(after.sources.sources[suiji], built_in_sources()[suiji]);
}

// "图片保存到" is kept where the other settings are: the registry's
// PictureFolder, or the INI's [switcher] picture_folder beside the user's
// other lines; emptied, it goes.
TEST_F(PictureSettingsTest, ThePictureFolderIsKeptWhereTheSettingsAre) {
    const std::string folder = "\\\\nas\\照片\\壁纸";
    for (const bool ini : {false, true}) {
        SCOPED_TRACE(ini ? "INI" : "registry");
        if (ini) write_bytes(ini_, "; mine\r\n[switcher]\r\ninterval=15\r\n");
        EXPECT_EQ(store().picture_folder(), std::nullopt);
        store().keep_picture_folder(folder);
        EXPECT_EQ(store().picture_folder(), folder);
        if (ini) {
            const std::string text = decode_text_file(testing::read_file(ini_)).text;
            EXPECT_EQ(ini_value(text, "switcher", "picture_folder"), folder) << text;
            EXPECT_EQ(ini_value(text, "switcher", "interval"), "15") << text;
            EXPECT_EQ(get_value(L"", L"PictureFolder"), std::nullopt)
                << "the registry is left alone";
        } else {
            EXPECT_EQ(get_value(L"", L"PictureFolder"), to_utf16(folder));
        }
        store().keep_picture_folder(std::nullopt);
        EXPECT_EQ(store().picture_folder(), std::nullopt);
    }
    EXPECT_EQ(get_value(L"", L"PictureFolder"), std::nullopt);
}

// "保存" into the registry writes only what differs from what the program
// would use anyway, so that a host named later still moves its categories.
TEST_F(PictureSettingsTest, SavingIntoTheRegistryWritesWhatTheUserChanged) {
    const CategorySources defaults = built_in_sources();
    SourceChoices choices = choices_of(defaults);
    choices[erciyuan] = {SourceKind::folder, folder_path, ""};
    choices[nvsheng].query = "women portrait";
    store().save(fields(built_in_hosts()), choices);

    EXPECT_EQ(get_value(L"Sources\\erciyuan", L"source"), L"folder");
    EXPECT_EQ(get_value(L"Sources\\erciyuan", L"folder"), to_utf16(folder_path));
    EXPECT_EQ(get_value(L"Sources\\nvsheng", L"query"), L"women portrait");
    EXPECT_EQ(get_value(L"Sources\\nvsheng", L"source"), std::nullopt);
    for (const wchar_t* untouched : {L"yingshi", L"suiji", L"fengjing"}) {
        EXPECT_FALSE(key_exists(std::wstring(L"Sources\\") + untouched)) << to_utf8(untouched);
    }
    for (const wchar_t* host : {L"HostA", L"HostB", L"HostC"}) {
        EXPECT_EQ(get_value(L"", host), std::nullopt) << to_utf8(host);
    }
    const PictureSettings settings = resolved();
    EXPECT_EQ(settings.sources.sources[erciyuan].folder, folder_path);
    EXPECT_EQ(settings.sources.sources[nvsheng].query, "women portrait");

    // A host typed in: written, and its categories follow it.
    ServiceHostNames hosts = built_in_hosts();
    hosts[0] = "pictures.lan";
    store().save(fields(hosts), choices_of(defaults));
    EXPECT_EQ(get_value(L"", L"HostA"), L"pictures.lan");
    // The user kept 影视 on its public source although host A is named now.
    EXPECT_EQ(get_value(L"Sources\\yingshi", L"source"),
              to_utf16(source_kind_name(defaults[yingshi].kind)));
    EXPECT_EQ(resolved().sources.sources[yingshi].kind, defaults[yingshi].kind);
}

// The search of 影视 and 女神 cleared in the dialog and saved, into the INI
// and into the registry: it reads back empty (a search without words), not
// as their default "movies" and "women"; set back to the default, the key
// goes again.
TEST_F(PictureSettingsTest, AClearedSearchStaysCleared) {
    for (const bool ini : {true, false}) {
        SCOPED_TRACE(ini ? "INI" : "registry");
        RegDeleteTreeW(HKEY_CURRENT_USER, test_key.c_str());
        fs::remove(ini_);
        if (ini) write_bytes(ini_, "[services]\r\n");
        const auto stored = [&](const Category& category) -> std::optional<std::string> {
            if (ini)
                return ini_value(decode_text_file(testing::read_file(ini_)).text, category.key,
                                 "query");
            const auto value = get_value(L"Sources\\" + to_utf16(category.key), L"query");
            return value ? std::optional(to_utf8(*value)) : std::nullopt;
        };
        SourceChoices choices = choices_of(built_in_sources());
        for (const std::size_t c : {yingshi, nvsheng}) choices[c] = {SourceKind::wallhaven, "", ""};
        store().save(fields(built_in_hosts()), choices);
        const PictureSettings cleared = resolved();
        for (const std::size_t c : {yingshi, nvsheng}) {
            EXPECT_EQ(cleared.sources.sources[c].kind, SourceKind::wallhaven) << c;
            EXPECT_EQ(cleared.sources.sources[c].query, "") << c;
            EXPECT_EQ(stored(categories[c]), "") << c;
        }
        EXPECT_TRUE(cleared.sources.problems.empty());

        // Saved again as the dialog shows it now: nothing changes.
        store().save(fields(built_in_hosts()), choices_of(cleared.sources.sources));
        EXPECT_EQ(resolved().sources.sources[yingshi].query, "");

        for (const std::size_t c : {yingshi, nvsheng}) {
            choices[c].query = std::string(categories[c].wallhaven_query);
        }
        store().save(fields(built_in_hosts()), choices);
        for (const std::size_t c : {yingshi, nvsheng}) {
            EXPECT_EQ(resolved().sources.sources[c].query, categories[c].wallhaven_query) << c;
            EXPECT_EQ(stored(categories[c]), std::nullopt) << c;
        }
    }
}

void set_dword(const std::wstring& subkey, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    const std::wstring path = subkey.empty() ? test_key : test_key + L"\\" + subkey;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// An INI saved by an older Notepad, in the ANSI code page (GBK), with a
// value that is refused because of its Chinese: the message carries the
// place, the key and the value as the user wrote them, in text the box can
// show whole.
TEST_F(PictureSettingsTest, ARefusedChineseValueInAnAnsiIniIsToldWhole) {
    ASSERT_EQ(GetACP(), 936u) << "run with LANG=zh_CN.UTF-8";
    write_bytes(ini_, ansi(L"; 我的设置\r\n[services]\r\nhost_a=图片服务器\r\n"
                           L"[fengjing]\r\nsource=文件夹\r\n"));
    const PictureSettings settings = resolved();
    const std::string ini = to_utf8(ini_.wstring());
    ASSERT_EQ(settings.hosts.problems.size(), 1u);
    ASSERT_EQ(settings.sources.problems.size(), 1u);
    const std::string& host = settings.hosts.problems[0];
    const std::string& source = settings.sources.problems[0];
    EXPECT_TRUE(host.starts_with(ini + " 中的 host_a = “图片服务器” 无效：")) << host;
    EXPECT_TRUE(source.starts_with(ini + " 中 [fengjing] 的 source = “文件夹” 无效：")) << source;
    // The box shows all of it, not the heading alone.
    for (const std::string& problem : {host, source}) {
        EXPECT_NO_THROW(to_utf16(problem));
        const std::wstring box = warning_text(Message::services_settings_wrong, problem);
        EXPECT_TRUE(box.ends_with(to_utf16(problem))) << to_utf8(box);
    }
    EXPECT_NE(warning_text(Message::services_settings_wrong, host).find(L"“图片服务器”"),
              std::wstring::npos);
}

// Settings that cannot be read at all (here an INI that another program
// holds open without sharing it): the warning names the place once and gives
// the system's reason, in the user's language, never a step's own (English)
// text; every host then takes its default.
TEST_F(PictureSettingsTest, AnUnreadableIniIsToldWithTheSystemsReason) {
    write_bytes(ini_, "[services]\r\nhost_a=nas.lan\r\n");
    const HANDLE held = CreateFileW(ini_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const PictureSettings settings = resolved();
    CloseHandle(held);

    ASSERT_EQ(settings.hosts.problems.size(), 1u);
    const std::string& problem = settings.hosts.problems[0];
    const std::string heading =
        std::string(text_of(Message::services_read_failed)) + " " + to_utf8(ini_.wstring()) + "：";
    const std::string tail = "\n" + std::string(text_of(Message::services_defaults_used));
    ASSERT_TRUE(problem.starts_with(heading) && problem.ends_with(tail)) << problem;
    const std::string reason =
        problem.substr(heading.size(), problem.size() - heading.size() - tail.size());
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(testing::faults_of(reason), "") << reason;
    EXPECT_EQ(settings.hosts.hosts, built_in_hosts());
}

// Whatever reaches the box, the heading never stands alone: bytes that are
// no UTF-8 show as marks, and the rest as written.
TEST(WarningText, BytesThatAreNoUtf8DoNotHideTheText) {
    const std::wstring box =
        warning_text(Message::services_settings_wrong, "host_a = “\xCD\xBC” 无效");
    EXPECT_TRUE(box.starts_with(to_utf16(text_of(Message::services_settings_wrong)) + L"\n\n"));
    EXPECT_NE(box.find(L"host_a = “"), std::wstring::npos) << to_utf8(box);
    EXPECT_TRUE(box.ends_with(L"” 无效")) << to_utf8(box);
}

// One rule for an empty value, in the INI and in the registry: the default,
// as the installer takes it, and no box at the start. A registry value of
// another type is told for what it is.
TEST_F(PictureSettingsTest, EmptyValuesAreTheDefaultAndAnotherTypeIsToldAsSuch) {
    const struct {
        const char* name;
        std::string ini;  // empty: no INI
        std::wstring registry_host_a;
        std::string expected_host_a;
    } cases[] = {
        {"empty in the INI", "[services]\r\nhost_a=\r\nhost_b= \r\n", L"", built_in_hosts()[0]},
        {"empty in the registry", "", L"", built_in_hosts()[0]},
        {"blank in the registry", "", L"   ", built_in_hosts()[0]},
        {"empty in the INI, named in the registry", "[services]\r\nhost_a=\r\n", L"reg-a.lan",
         "reg-a.lan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteTreeW(HKEY_CURRENT_USER, test_key.c_str());
        fs::remove(ini_);
        if (!c.ini.empty()) write_bytes(ini_, c.ini);
        set_value(L"", L"HostA", c.registry_host_a);
        set_value(L"Sources\\fengjing", L"folder", L"");
        const PictureSettings settings = resolved();
        EXPECT_TRUE(settings.hosts.problems.empty()) << settings.hosts.problems.front();
        EXPECT_TRUE(settings.sources.problems.empty()) << settings.sources.problems.front();
        EXPECT_EQ(settings.hosts.hosts[0], c.expected_host_a);
        EXPECT_EQ(settings.hosts.hosts[1], built_in_hosts()[1]);
        EXPECT_EQ(settings.sources.sources[fengjing].folder, "");
    }

    RegDeleteTreeW(HKEY_CURRENT_USER, test_key.c_str());
    fs::remove(ini_);
    set_dword(L"", L"HostA", 1);
    set_dword(L"Sources\\fengjing", L"folder", 7);
    set_value(L"Sources\\fengjing", L"source", L"folder");  // a source that reads it
    const PictureSettings settings = resolved();
    const std::string key = "注册表 HKCU\\" + to_utf8(test_key);
    ASSERT_EQ(settings.hosts.problems.size(), 1u);
    EXPECT_TRUE(settings.hosts.problems[0].starts_with(
        key + " 中的 HostA 无效：类型是 REG_DWORD，这里要字符串值（REG_SZ）。"))
        << settings.hosts.problems[0];
    ASSERT_EQ(settings.sources.problems.size(), 1u);
    EXPECT_TRUE(settings.sources.problems[0].starts_with(
        key + " 中 Sources\\fengjing 的 folder 无效：类型是 REG_DWORD，这里要字符串值（REG_SZ）。"))
        << settings.sources.problems[0];
    // Not taken as a folder named after the reason.
    EXPECT_EQ(settings.sources.sources[fengjing], built_in_sources()[fengjing]);
}

// "保存" into the INI: read once, every key changed, one write; on the first
// start the note that the dialog was shown goes into the same write. When
// the write fails, the INI keeps every old value.
TEST_F(PictureSettingsTest, SavingIntoTheIniIsOneWriteOfTheWholeFile) {
    const std::string old = "[services]\r\nhost_b=old-b.lan\r\n[fengjing]\r\nsource=bing\r\n";
    write_bytes(ini_, old);
    ServiceHostNames hosts = built_in_hosts();
    hosts[1] = "new-b.lan";
    SourceChoices choices = choices_of(built_in_sources());
    choices[fengjing] = {SourceKind::folder, folder_path, ""};
    choices[erciyuan] = {SourceKind::bing, "", ""};

    // The file beside it cannot be made: nothing changes.
    fs::create_directory(ini_.wstring() + L".part");
    EXPECT_THROW(store().save(fields(hosts), choices, true), std::runtime_error);
    EXPECT_EQ(testing::read_file(ini_), old);
    EXPECT_FALSE(store().first_start_done());
    fs::remove(ini_.wstring() + L".part");

    store().save(fields(hosts), choices, true);
    const std::string text = decode_text_file(testing::read_file(ini_)).text;
    EXPECT_EQ(ini_value(text, "services", "host_b"), "new-b.lan");
    EXPECT_EQ(ini_value(text, "services", "dialog_shown"), "1");
    EXPECT_EQ(ini_value(text, "fengjing", "source"), "folder");
    EXPECT_EQ(ini_value(text, "fengjing", "folder"), folder_path);
    EXPECT_EQ(ini_value(text, "erciyuan", "source"), "bing");
    EXPECT_TRUE(store().first_start_done());
    EXPECT_EQ(get_value(L"", L"HostB"), std::nullopt);
}

// "保存" writes only what the user set: a host the registry names (as the
// installer wrote it) and the built-in placeholders are not copied into the
// INI, so a later change there still reaches the user; a field emptied
// takes its key out, and the default applies again.
TEST_F(PictureSettingsTest, SavingWritesOnlyWhatTheUserSet) {
    set_value(L"", L"HostA", L"installed-a.lan");
    set_value(L"Sources\\nvsheng", L"query", L"from the registry");
    write_bytes(ini_, "[services]\r\nhost_c=ini-c.lan:8443\r\n");
    const PictureSettings before = resolved();
    ASSERT_EQ(before.hosts.hosts[0], "installed-a.lan");
    SourceChoices untouched;
    for (std::size_t c = 0; c < untouched.size(); ++c) {
        const CategorySource& source = before.sources.sources[c];
        untouched[c] = {source.kind, source.folder, source.query};
    }
    // Saved as the dialog showed it.
    store().save(fields(before.hosts.hosts), untouched);
    std::string text = decode_text_file(testing::read_file(ini_)).text;
    EXPECT_EQ(ini_value(text, "services", "host_a"), std::nullopt) << text;
    EXPECT_EQ(ini_value(text, "services", "host_b"), std::nullopt) << text;
    EXPECT_EQ(ini_value(text, "services", "host_c"), "ini-c.lan:8443") << text;
    EXPECT_EQ(ini_value(text, "nvsheng", "query"), std::nullopt) << text;
    EXPECT_EQ(text.find(".invalid"), std::string::npos) << text;
    for (const Category& category : categories) {
        EXPECT_EQ(ini_value(text, category.key, "source"), std::nullopt) << category.key;
    }
    // A later change in the registry reaches the user.
    set_value(L"", L"HostA", L"moved-a.lan");
    EXPECT_EQ(resolved().hosts.hosts[0], "moved-a.lan");

    // host C emptied: its key goes, and the default applies again.
    HostFields emptied = fields(resolved().hosts.hosts);
    emptied[2].reset();
    store().save(emptied, untouched);
    text = decode_text_file(testing::read_file(ini_)).text;
    EXPECT_EQ(ini_value(text, "services", "host_c"), std::nullopt) << text;
    EXPECT_EQ(resolved().hosts.hosts[2], built_in_hosts()[2]);
    EXPECT_TRUE(resolved().hosts.problems.empty());
}

// The check box "download on a metered connection too", in the INI beside
// the program and in the registry: off until set, back as it was set.
TEST_F(PictureSettingsTest, MeteredDownloadsComeBackWhereTheSettingsLive) {
    const fs::path ini = ini_;
    for (const bool with_ini : {true, false}) {
        SCOPED_TRACE(with_ini ? "ini" : "registry");
        if (with_ini) write_bytes(ini, "[services]\r\nhost_a=pictures.lan\r\n");
        EXPECT_FALSE(store().metered_downloads());
        store().keep_metered_downloads(true);
        EXPECT_TRUE(store().metered_downloads());
        store().keep_metered_downloads(false);
        EXPECT_FALSE(store().metered_downloads());
        store().keep_metered_downloads(true);
        if (with_ini) {
            const std::string text = decode_text_file(testing::read_file(ini)).text;
            EXPECT_EQ(ini_value(text, "switcher", "metered_downloads"), "1") << text;
            EXPECT_EQ(ini_value(text, "services", "host_a"), "pictures.lan") << text;
            fs::remove(ini);
            // The registry holds nothing of it yet.
            EXPECT_FALSE(store().metered_downloads());
        }
    }
}

}  // namespace
}  // namespace wallpaper
