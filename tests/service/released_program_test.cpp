// The released build (no host options) under Wine against the picture service
// on nginx, its hosts named at run time. run_released_program.sh installs it
// with /HOSTA= /HOSTB= /HOSTC= naming the service, and passes in the
// environment the installed program, the service's hosts (HTTP, HTTPS, and
// one on a closed port), the CA, the pictures root and a folder for a
// portable copy.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/http_client.h"
#include "tests/service/every_category.h"
#include "tests/support/test_picture.h"
#include "window/source_dialog_ids.h"

namespace wallpaper::e2e {
namespace {

namespace fs = std::filesystem;

const wchar_t settings_key[] = L"Software\\Vemrak\\WallpaperSwitcher";
// The system menu's "图片来源…" command.
constexpr WPARAM services_command = 0x0140;
// The static text of a message box.
constexpr int message_box_text = 0xFFFF;

std::wstring env_text(const char* name) { return env_path(name).wstring(); }

std::optional<std::wstring> registry_value(const wchar_t* name) {
    wchar_t value[512];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, settings_key, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(value);
}

void set_registry_value(const wchar_t* name, const std::optional<std::wstring>& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, settings_key, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (value) {
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                       static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
    } else {
        RegDeleteValueW(key, name);
    }
    RegCloseKey(key);
}

void set_registry_hosts(const std::wstring& a, const std::wstring& b, const std::wstring& c) {
    set_registry_value(L"HostA", a);
    set_registry_value(L"HostB", b);
    set_registry_value(L"HostC", c);
}

// Dialog boxes of the program: the sources dialog has the host fields, a
// message box a static text with the system's id.
bool is_services_dialog(HWND hwnd) {
    return class_of(hwnd) == L"#32770" && GetDlgItem(hwnd, IDC_HOST_A) != nullptr;
}
bool is_message_box(HWND hwnd) {
    return class_of(hwnd) == L"#32770" && GetDlgItem(hwnd, message_box_text) != nullptr;
}

HWND wait_for_services_dialog(const Process& program, std::chrono::milliseconds timeout = 15s) {
    return wait_for_window(program.id(), is_services_dialog, timeout);
}

// Clicks without waiting for the click's handling, which may open a modal box.
void post_click(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

std::wstring item_text(HWND dialog, int id) { return text_of(GetDlgItem(dialog, id)); }

// Each test starts the installed program on a clean state: no picture, the
// wallpaper unset.
class ReleasedProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() { trust_root_certificate(env_path("WALLPAPER_E2E_CA_DER")); }
    void SetUp() override {
        set_desktop_wallpaper(L"");
        std::error_code ignored;
        fs::remove(image_file, ignored);
        http_ = env_text("WALLPAPER_E2E_HTTP_HOST");
        https_ = env_text("WALLPAPER_E2E_HTTPS_HOST");
        closed_ = env_text("WALLPAPER_E2E_CLOSED_HOST");
    }
    void TearDown() override {
        // As the installer left them, for the next test.
        set_registry_hosts(http_, http_, https_);
    }

    std::wstring http_;
    std::wstring https_;
    std::wstring closed_;
};

TEST_F(ReleasedProgram, HostsFromTheRegistryDeliverEveryCategory) {
    // As the installer's switches wrote them.
    EXPECT_EQ(registry_value(L"HostA"), http_);
    EXPECT_EQ(registry_value(L"HostB"), http_);
    EXPECT_EQ(registry_value(L"HostC"), https_);

    Process program(env_text("WALLPAPER_E2E_PROGRAM"));
    HWND window = wait_for_control_window(program);
    ASSERT_NE(window, nullptr) << "the control window did not appear";
    expect_every_category_delivers(window);
    // Every host is named: the dialog does not open by itself.
    EXPECT_EQ(wait_for_services_dialog(program, 0s), nullptr);
}

TEST_F(ReleasedProgram, AnIniBesideTheExeWinsOverTheRegistry) {
    set_registry_hosts(closed_, closed_, closed_);
    const fs::path folder = env_path("WALLPAPER_E2E_PORTABLE_DIR");
    fs::create_directories(folder);
    const fs::path exe = folder / L"wallpaper-switcher.exe";
    fs::copy_file(env_path("WALLPAPER_E2E_PROGRAM"), exe, fs::copy_options::overwrite_existing);
    // As Notepad saves UTF-8, with its byte order mark right before the
    // section; host B as a pasted URL.
    write_file(folder / L"wallpaper-switcher.ini",
               "\xEF\xBB\xBF[services]\r\n; 家里的图片服务\r\nhost_a=" + to_utf8(http_) +
                   "\r\nhost_b = http://" + to_utf8(http_) + "/\r\nhost_c=" + to_utf8(https_) +
                   "\r\n");

    Process program(exe.wstring());
    HWND window = wait_for_control_window(program);
    ASSERT_NE(window, nullptr) << "the control window did not appear";
    expect_every_category_delivers(window);

    // "保存" writes to the INI, in its encoding, keeping the rest of it (host
    // B, left as it was, stays as the user wrote it, and the category last
    // chosen, which the category button kept there); the registry is left
    // alone.
    PostMessageW(window, WM_SYSCOMMAND, services_command, 0);
    HWND dialog = wait_for_services_dialog(program);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(item_text(dialog, IDC_HOST_B), http_) << "the pasted URL is shown as its host";
    set_text(GetDlgItem(dialog, IDC_HOST_A), L"HTTP://" + http_ + L"/");
    click(GetDlgItem(dialog, IDOK));
    EXPECT_TRUE(eventually([&] { return !IsWindow(dialog); }, 5s));
    EXPECT_EQ(read_file(folder / L"wallpaper-switcher.ini"),
              "\xEF\xBB\xBF[services]\r\n; 家里的图片服务\r\nhost_a=" + to_utf8(http_) +
                  "\r\nhost_b = http://" + to_utf8(http_) + "/\r\nhost_c=" + to_utf8(https_) +
                  "\r\n[switcher]\r\ncategory=erciyuan\r\n");
    EXPECT_EQ(registry_value(L"HostA"), closed_);
}

TEST_F(ReleasedProgram, ARefusedValueIsToldAndOnlyItsHostKeepsTheDefault) {
    const std::wstring bad = L"http://" + http_ + L"/api/yingshi/img.php";
    set_registry_hosts(bad, http_, https_);
    Process program(env_text("WALLPAPER_E2E_PROGRAM"));
    HWND box = wait_for_window(program.id(), is_message_box, 30s);
    ASSERT_NE(box, nullptr) << "no message box about the refused value";
    const std::wstring message = item_text(box, message_box_text);
    EXPECT_NE(message.find(L"注册表 HKCU\\Software\\Vemrak\\WallpaperSwitcher"), std::wstring::npos)
        << to_utf8(message);
    EXPECT_NE(message.find(L"HostA = “" + bad + L"”"), std::wstring::npos) << to_utf8(message);
    post_click(GetDlgItem(box, IDOK));

    HWND window = wait_for_control_window(program);
    ASSERT_NE(window, nullptr) << "the control window did not appear";
    // Host A's categories go back to their public sources, which need no
    // host: the dialog does not open by itself in the release.
    EXPECT_EQ(wait_for_services_dialog(program, 5s), nullptr);
    PostMessageW(window, WM_SYSCOMMAND, services_command, 0);
    HWND dialog = wait_for_services_dialog(program);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(item_text(dialog, IDC_HOST_A), L"image-host-a.invalid");
    EXPECT_EQ(item_text(dialog, IDC_KIND_FIRST), L"网络图片 (Wallhaven)");
    EXPECT_EQ(item_text(dialog, IDC_KIND_FIRST + 1), L"图片服务");
    EXPECT_EQ(item_text(dialog, IDC_KIND_FIRST + 4), L"图片服务");
    click(GetDlgItem(dialog, IDCANCEL));

    // Hosts B and C still apply: the start-up picture over HTTPS, and 随机.
    const std::vector<HWND> controls = child_windows(window);
    ASSERT_EQ(controls.size(), control_count);
    const std::set<std::string> erciyuan = pictures_of("erciyuan");
    ASSERT_TRUE(
        eventually([&] { return erciyuan.count(image_bytes()) > 0; }, startup_picture_limit));
    click(controls[stop_button]);
    click(controls[type_button]);
    click(controls[type_button]);
    EXPECT_EQ(text_of(controls[label]), L"随机");
    expect_next_picture_from(controls, "suiji");
}

void set_source_value(const wchar_t* category, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(settings_key) + L"\\Sources\\" + category;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

std::optional<std::wstring> source_value(const wchar_t* category, const wchar_t* name) {
    wchar_t value[512];
    DWORD size = sizeof value;
    const std::wstring path = std::wstring(settings_key) + L"\\Sources\\" + category;
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(value);
}

// A message box over the dialog (whose own static texts may share the id).
HWND wait_for_box(const Process& program) {
    return wait_for_window(
        program.id(), [](HWND hwnd) { return is_message_box(hwnd) && !is_services_dialog(hwnd); },
        15s);
}

// A source setting that is refused at start is shown in the dialog as stored,
// with why; mended there and saved, it replaces the stored value, and the
// next start tells nothing. "图片保存到" is checked on "保存": a relative
// folder is refused with its reason, one pasted with Explorer's quotes is
// kept without them, and the next start saves the pictures there.
TEST_F(ReleasedProgram, ARefusedSourceIsMendedInTheDialogAndThePicturesGoWhereSaid) {
    const std::wstring sources = std::wstring(settings_key) + L"\\Sources";
    RegDeleteTreeW(HKEY_CURRENT_USER, sources.c_str());
    set_registry_value(L"PictureFolder", std::nullopt);
    set_registry_value(L"Category", std::nullopt);  // 二次元 at start
    const fs::path pictures = L"D:\\图片\\二次元";
    const fs::path storage = L"D:\\另存的壁纸";
    fs::remove_all(storage);
    fs::create_directories(pictures);
    const std::string picture = testing::make_bmp(32, 24, 7, 51);
    write_file(pictures / L"一张.bmp", picture);
    set_source_value(L"erciyuan", L"source", L"folder");
    set_source_value(L"erciyuan", L"folder", L"图片\\二次元");
    // A value the dialog has no field for: told again when "保存" reads back.
    set_source_value(L"yingshi", L"source", L"wallhaven");
    set_source_value(L"yingshi", L"categories", L"2");

    std::optional<Process> program(std::in_place, env_text("WALLPAPER_E2E_PROGRAM"));
    std::wstring told;
    for (int i = 0; i < 2; ++i) {
        HWND box = wait_for_window(program->id(), is_message_box, 30s);
        ASSERT_NE(box, nullptr) << "the refused values were not told";
        told += item_text(box, message_box_text);
        post_click(GetDlgItem(box, IDOK));
        ASSERT_TRUE(eventually([&] { return !IsWindow(box); }, 5s));
    }
    EXPECT_NE(told.find(L"folder = “图片\\二次元”"), std::wstring::npos) << to_utf8(told);
    EXPECT_NE(told.find(L"categories = “2”"), std::wstring::npos) << to_utf8(told);
    HWND window = wait_for_control_window(*program);
    ASSERT_NE(window, nullptr);

    PostMessageW(window, WM_SYSCOMMAND, services_command, 0);
    HWND dialog = wait_for_services_dialog(*program);
    ASSERT_NE(dialog, nullptr);
    // As stored, with why: not the default the category fell back to.
    EXPECT_EQ(item_text(dialog, IDC_KIND_FIRST + 4), L"本地文件夹");
    EXPECT_EQ(item_text(dialog, IDC_FIELD_FIRST + 4), L"图片\\二次元");
    const std::wstring why = item_text(dialog, IDC_RESULT_FIRST + 4);
    EXPECT_TRUE(why.starts_with(L"✗ 已保存的设置不能用：文件夹“图片\\二次元”")) << to_utf8(why);
    EXPECT_NE(why.find(L"不是完整路径"), std::wstring::npos) << to_utf8(why);
    EXPECT_EQ(item_text(dialog, IDC_STORAGE_FOLDER), L"");

    set_text(GetDlgItem(dialog, IDC_FIELD_FIRST + 4), pictures.wstring());
    set_text(GetDlgItem(dialog, IDC_STORAGE_FOLDER), L"另存的壁纸");
    post_click(GetDlgItem(dialog, IDOK));
    HWND box = wait_for_box(*program);
    ASSERT_NE(box, nullptr) << "a relative folder to save to was taken";
    const std::wstring refused = item_text(box, message_box_text);
    EXPECT_NE(refused.find(L"“图片保存到”不能用：“另存的壁纸”"), std::wstring::npos)
        << to_utf8(refused);
    EXPECT_NE(refused.find(L"不是完整路径"), std::wstring::npos) << to_utf8(refused);
    post_click(GetDlgItem(box, IDOK));
    ASSERT_TRUE(eventually([&] { return !IsWindow(box); }, 5s));
    EXPECT_EQ(registry_value(L"PictureFolder"), std::nullopt) << "nothing saved";

    set_text(GetDlgItem(dialog, IDC_STORAGE_FOLDER), L"\"" + storage.wstring() + L"\"");
    post_click(GetDlgItem(dialog, IDOK));
    box = wait_for_box(*program);
    ASSERT_NE(box, nullptr) << "no word of the folder's change";
    EXPECT_NE(item_text(box, message_box_text).find(storage.wstring()), std::wstring::npos)
        << to_utf8(item_text(box, message_box_text));
    post_click(GetDlgItem(box, IDOK));
    ASSERT_TRUE(eventually([&] { return !IsWindow(box); }, 5s));
    // Read back, what is still refused is told.
    box = wait_for_box(*program);
    ASSERT_NE(box, nullptr) << "the value still refused was not told after saving";
    EXPECT_NE(item_text(box, message_box_text).find(L"categories = “2”"), std::wstring::npos)
        << to_utf8(item_text(box, message_box_text));
    post_click(GetDlgItem(box, IDOK));
    EXPECT_TRUE(eventually([&] { return !IsWindow(dialog); }, 5s));
    RegDeleteTreeW(HKEY_CURRENT_USER, (sources + L"\\yingshi").c_str());
    EXPECT_EQ(source_value(L"erciyuan", L"folder"), pictures.wstring());
    EXPECT_EQ(registry_value(L"PictureFolder"), storage.wstring());
    EXPECT_TRUE(fs::is_directory(storage));

    // The next start: nothing to tell, and 二次元's picture from the folder
    // goes where "图片保存到" says.
    program.reset();
    program.emplace(env_text("WALLPAPER_E2E_PROGRAM"));
    ASSERT_NE(wait_for_control_window(*program), nullptr);
    EXPECT_EQ(wait_for_window(program->id(), is_message_box, 0s), nullptr) << "told again";
    EXPECT_TRUE(eventually(
        [&] {
            std::error_code missing;
            return fs::exists(storage / L"img.jpg", missing) &&
                   read_file(storage / L"img.jpg") == picture;
        },
        startup_picture_limit));

    program.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, sources.c_str());
    set_registry_value(L"PictureFolder", std::nullopt);
    fs::remove_all(storage);
}

// Nothing set, as on a computer where the program has never run: no dialog
// opens by itself, and the dialog shows each category's built-in source.
TEST_F(ReleasedProgram, WithoutSettingsTheDialogShowsTheBuiltInSources) {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Vemrak");
    Process program(env_text("WALLPAPER_E2E_PROGRAM"));
    HWND window = wait_for_control_window(program);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(wait_for_services_dialog(program, 5s), nullptr) << "the dialog opened by itself";
    PostMessageW(window, WM_SYSCOMMAND, services_command, 0);
    HWND dialog = wait_for_services_dialog(program);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(title_of(dialog), L"图片来源");
    EXPECT_NE(item_text(dialog, IDC_SOURCES_INTRO).find(L"注册表 HKCU\\Software\\Vemrak"),
              std::wstring::npos);
    struct Row {
        const wchar_t* label;
        const wchar_t* source;
        // The search for Wallhaven, the note for the service and Bing.
        const wchar_t* detail;
    };
    const Row rows[] = {
        {L"影视", L"网络图片 (Wallhaven)", L"movies"},
        {L"随机", L"图片服务", L"用下面的服务 B：picsum.photos"},
        {L"女神", L"网络图片 (Wallhaven)", L"women"},
        {L"风景", L"必应每日图片", L"每天一张，来自 cn.bing.com"},
        {L"二次元", L"网络图片 (Wallhaven)", L""},
    };
    for (int i = 0; i < 5; ++i) {
        const Row& row = rows[i];
        const bool searched = std::wstring(row.source).starts_with(L"网络图片");
        EXPECT_EQ(item_text(dialog, IDC_LABEL_FIRST + i), row.label);
        EXPECT_EQ(item_text(dialog, IDC_KIND_FIRST + i), row.source) << to_utf8(row.label);
        const int shown = searched ? IDC_FIELD_FIRST + i : IDC_NOTE_FIRST + i;
        const int hidden = searched ? IDC_NOTE_FIRST + i : IDC_FIELD_FIRST + i;
        EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, shown))) << to_utf8(row.label);
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, hidden))) << to_utf8(row.label);
        EXPECT_EQ(item_text(dialog, shown), row.detail) << to_utf8(row.label);
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_BROWSE_FIRST + i)));
    }
    EXPECT_EQ(item_text(dialog, IDC_HOST_A), L"image-host-a.invalid");
    EXPECT_EQ(item_text(dialog, IDC_HOST_B), L"picsum.photos");
    EXPECT_EQ(item_text(dialog, IDC_HOST_C), L"image-host-c.invalid");
    click(GetDlgItem(dialog, IDCANCEL));
    EXPECT_TRUE(eventually([&] { return !IsWindow(dialog); }, 5s));
    // Cancelled: nothing written.
    EXPECT_EQ(registry_value(L"HostA"), std::nullopt);
    HKEY sources = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Vemrak\\WallpaperSwitcher\\Sources", 0,
                            KEY_READ, &sources),
              ERROR_SUCCESS);
}

TEST_F(ReleasedProgram, TheDialogTestsSavesAndTheNextFetchUsesTheNewHost) {
    set_registry_hosts(closed_, http_, https_);
    Process program(env_text("WALLPAPER_E2E_PROGRAM"));
    HWND window = wait_for_control_window(program);
    ASSERT_NE(window, nullptr);
    const std::vector<HWND> controls = child_windows(window);
    ASSERT_EQ(controls.size(), control_count);
    // The start-up fetch (host C) is saved; then the cycle stops.
    const std::set<std::string> erciyuan = pictures_of("erciyuan");
    ASSERT_TRUE(
        eventually([&] { return erciyuan.count(image_bytes()) > 0; }, startup_picture_limit));
    click(controls[stop_button]);

    // Opened from the system menu.
    PostMessageW(window, WM_SYSCOMMAND, services_command, 0);
    HWND dialog = wait_for_services_dialog(program);
    ASSERT_NE(dialog, nullptr) << "the system menu's command did not open the dialog";
    EXPECT_EQ(item_text(dialog, IDC_HOST_A), closed_);
    EXPECT_TRUE(responds(window)) << "the control window is not answering";

    const auto results = [&] {
        std::vector<std::wstring> texts;
        for (int i = 0; i < 5; ++i) texts.push_back(item_text(dialog, IDC_RESULT_FIRST + i));
        return texts;
    };
    const auto all_done = [&] {
        for (const std::wstring& text : results()) {
            if (!text.starts_with(L"✓") && !text.starts_with(L"✗")) return false;
        }
        return true;
    };

    set_text(GetDlgItem(dialog, IDC_HOST_A), http_);
    const std::string before = image_bytes();
    click(GetDlgItem(dialog, IDC_SOURCES_TEST));
    EXPECT_TRUE(responds(dialog, 2s)) << "the test blocks the window's thread";
    ASSERT_TRUE(eventually(all_done, 40s));
    for (const std::wstring& text : results()) {
        EXPECT_TRUE(text.starts_with(L"✓ ")) << to_utf8(text);
    }
    EXPECT_EQ(results()[1], L"✓ JPEG，1920×1080");
    EXPECT_EQ(image_bytes(), before) << "the test touched the image file";

    set_text(GetDlgItem(dialog, IDC_HOST_C), closed_);
    click(GetDlgItem(dialog, IDC_SOURCES_TEST));
    ASSERT_TRUE(eventually(all_done, 40s));
    const std::vector<std::wstring> second = results();
    EXPECT_EQ(second[4], L"✗ 连接被拒绝（这个地址和端口上没有服务在运行）");
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(second[i].starts_with(L"✓ ")) << to_utf8(second[i]);

    // A name that never resolves, and a field that names no host.
    set_text(GetDlgItem(dialog, IDC_HOST_A), L"image-host-a.invalid");
    set_text(GetDlgItem(dialog, IDC_HOST_C), L"https://" + https_ + L"/img/acg.php");
    click(GetDlgItem(dialog, IDC_SOURCES_TEST));
    ASSERT_TRUE(eventually(all_done, 40s));
    const std::vector<std::wstring> third = results();
    // A placeholder is refused before any request.
    const std::wstring placeholder =
        L"✗ 服务 A "
        L"填写有误：“image-host-a.invalid”是占位名称，不是真的服务器；请填图片服务的主机名";
    EXPECT_EQ(third[0], placeholder);
    EXPECT_EQ(third[3], placeholder);
    EXPECT_TRUE(third[1].starts_with(L"✓ ")) << to_utf8(third[1]);
    EXPECT_TRUE(third[4].starts_with(L"✗ 服务 C 填写有误：网址带有路径")) << to_utf8(third[4]);
    set_text(GetDlgItem(dialog, IDC_HOST_A), http_);

    // A refused value is not saved: a box names it and the dialog stays.
    set_text(GetDlgItem(dialog, IDC_HOST_C), https_);
    set_text(GetDlgItem(dialog, IDC_HOST_B), L"https://" + http_);
    post_click(GetDlgItem(dialog, IDOK));
    HWND box = wait_for_window(program.id(), is_message_box, 10s);
    ASSERT_NE(box, nullptr);
    EXPECT_NE(item_text(box, message_box_text).find(L"服务 B"), std::wstring::npos);
    click(GetDlgItem(box, IDOK));
    EXPECT_TRUE(IsWindow(dialog));
    EXPECT_EQ(registry_value(L"HostA"), closed_);

    set_text(GetDlgItem(dialog, IDC_HOST_B), http_);
    click(GetDlgItem(dialog, IDOK));
    EXPECT_TRUE(eventually([&] { return !IsWindow(dialog); }, 5s));
    EXPECT_EQ(registry_value(L"HostA"), http_);

    // The next fetch, category 1 through the button, comes from the saved host.
    click(controls[type_button]);
    EXPECT_EQ(text_of(controls[label]), L"影视");
    expect_next_picture_from(controls, "yingshi");
}

// The dialog's loop runs inside the window's handler: closing the window then
// (Task Manager, taskkill) ends the dialog first, and the window after it.
TEST_F(ReleasedProgram, ClosingTheWindowWhileTheDialogIsOpen) {
    Process program(env_text("WALLPAPER_E2E_PROGRAM"));
    HWND window = wait_for_control_window(program);
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_SYSCOMMAND, services_command, 0);
    HWND dialog = wait_for_services_dialog(program);
    ASSERT_NE(dialog, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return !IsWindow(dialog) && !IsWindow(window); }, 10s))
        << "the dialog and the window did not close";
    // The notice that the pictures keep changing, from a process still well.
    HWND notice = wait_for_window(program.id(), is_message_box, 10s);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(title_of(notice), L"by Vemrak");
    EXPECT_TRUE(responds(notice));
    EXPECT_FALSE(program.wait_exit(0ms));
}

// The release with no settings but where Bing and Wallhaven are (`base` of
// each public category, pointing at the loopback stand-ins) and host B (the
// project's service): every category changes the wallpaper from its own
// source, and the public sources behave towards their services.
class PublicSources : public ReleasedProgram {
protected:
    void SetUp() override {
        ReleasedProgram::SetUp();
        const char* http = std::getenv("WALLPAPER_E2E_PUBLIC_HTTP");
        if (!http || !*http) GTEST_SKIP() << "run_released_program.sh had no picture_server";
        public_http_ = http;
        base_ = L"https://" + env_text("WALLPAPER_E2E_PUBLIC_HTTPS");
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Vemrak");
        set_registry_value(L"HostB", http_);
        for (const wchar_t* key : {L"yingshi", L"nvsheng", L"fengjing", L"erciyuan"}) {
            set_source_value(key, L"base", base_);
        }
        // No picture kept from an earlier test.
        wchar_t local[MAX_PATH]{};
        GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
        std::error_code ignored;
        fs::remove_all(fs::path(local) / L"WallpaperSwitcher", ignored);
        control("fault?name=none");
        control("api_fault?name=none");
        control("retry_after?value=");
        control("clear");
    }
    void TearDown() override {
        if (!public_http_.empty())
            RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Vemrak\\WallpaperSwitcher\\Sources");
        ReleasedProgram::TearDown();
    }

    static void set_source_value(const wchar_t* key, const wchar_t* name,
                                 const std::wstring& value) {
        HKEY subkey = nullptr;
        const std::wstring path = std::wstring(settings_key) + L"\\Sources\\" + key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &subkey, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(subkey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(subkey);
    }

    // The stand-ins' control paths.
    std::string control(const std::string& command) const {
        std::string body;
        const HttpResponse response =
            http_get("http://" + public_http_ + "/_control/" + command, {},
                     [&](const char* data, std::size_t size) { body.append(data, size); });
        if (response.status != 200) throw std::runtime_error("control " + command + " refused");
        return body;
    }
    // The API requests since the last "clear" (Bing's archive, Wallhaven's search).
    std::vector<std::string> api_log() const {
        std::vector<std::string> lines;
        std::istringstream text(control("api_log"));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    std::size_t api_requests(const std::string& path) const {
        const std::vector<std::string> log = api_log();
        return static_cast<std::size_t>(std::count_if(
            log.begin(), log.end(), [&](const std::string& t) { return t.starts_with(path); }));
    }

    // Starts the installed program and stops its switching once the start-up
    // category (二次元, from Wallhaven) has given a picture.
    void start_and_stop_after_first_picture() {
        program_.emplace(env_text("WALLPAPER_E2E_PROGRAM"));
        window_ = wait_for_control_window(*program_);
        ASSERT_NE(window_, nullptr) << "the control window did not appear";
        controls_ = child_windows(window_);
        ASSERT_EQ(controls_.size(), control_count);
        std::string bytes;
        ASSERT_TRUE(
            eventually([&] { return !(bytes = image_bytes()).empty(); }, startup_picture_limit))
            << "no start-up picture";
        click(controls_[stop_button]);
        EXPECT_EQ(bytes, control("last")) << "the start-up picture is not the stand-in's";
        EXPECT_GE(api_requests("/api/v1/search"), 1u);
    }

    void switch_to(const std::wstring& wanted) {
        for (int i = 0; i < 5 && text_of(controls_[label]) != wanted; ++i) {
            click(controls_[type_button]);
        }
        ASSERT_EQ(text_of(controls_[label]), wanted);
    }

    // "下一张>>" with a stand-in in the image file; the new bytes, or the
    // stand-in when the fetch failed.
    std::string next_picture() {
        write_file(image_file, stand_in_);
        click(controls_[next_button]);
        EXPECT_TRUE(eventually([&] { return IsWindowEnabled(window_) != FALSE; }, 40s));
        return read_file(image_file);
    }

    std::string public_http_;
    std::wstring base_;
    std::optional<Process> program_;
    HWND window_ = nullptr;
    std::vector<HWND> controls_;
    // A whole picture, so that what stays can be seen to be whole.
    const std::string stand_in_ = testing::make_bmp(32, 24, 1, 1);
};

TEST_F(PublicSources, EveryCategoryChangesTheWallpaperFromItsSource) {
    ASSERT_NO_FATAL_FAILURE(start_and_stop_after_first_picture());
    struct Case {
        const wchar_t* label;
        const char* api;    // the API asked; nullptr for the picture service
        const char* query;  // Wallhaven's search, as the request carries it
    };
    const Case cases[] = {
        {L"影视", "/api/v1/search", "q=movies"}, {L"随机", nullptr, nullptr},
        {L"女神", "/api/v1/search", "q=women"},  {L"风景", "/HPImageArchive.aspx", nullptr},
        {L"二次元", "/api/v1/search", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_utf8(c.label));
        ASSERT_NO_FATAL_FAILURE(switch_to(c.label));
        control("clear");
        if (!c.api) {
            expect_next_picture_from(controls_, "suiji");
            EXPECT_TRUE(api_log().empty()) << "the service's category asked a public API";
            continue;
        }
        const std::string bytes = next_picture();
        EXPECT_NE(bytes, stand_in_) << "no new picture";
        EXPECT_EQ(bytes, control("last"));
        EXPECT_EQ(desktop_wallpaper(), image_file.wstring());
        const std::vector<std::string> log = api_log();
        if (c.label == std::wstring(L"二次元")) continue;  // its list was asked at start
        ASSERT_FALSE(log.empty()) << "no API request";
        EXPECT_TRUE(log.front().starts_with(c.api)) << log.front();
        if (c.query) {
            EXPECT_NE(log.front().find(c.query), std::string::npos) << log.front();
        }
    }
}

// Bing's list is asked once and its days are given in turn.
TEST_F(PublicSources, BingsDaysComeInTurn) {
    ASSERT_NO_FATAL_FAILURE(start_and_stop_after_first_picture());
    ASSERT_NO_FATAL_FAILURE(switch_to(L"风景"));
    control("clear");
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const std::string bytes = next_picture();
        EXPECT_NE(bytes, stand_in_) << "press " << i;
        EXPECT_TRUE(seen.insert(bytes).second) << "press " << i << " gave a day again";
    }
    // idx=0 and idx=7 together cover the days; never once per picture.
    EXPECT_LE(api_requests("/HPImageArchive.aspx"), 2u);
}

// A 429 from Wallhaven: 女神 waits as Retry-After says (no request meanwhile,
// the image file left as it was), and so does every category on that host,
// while 随机 (the picture service, another host) goes on. (Here Bing shares
// the stand-ins' host with Wallhaven; the core's tests keep hosts apart.)
TEST_F(PublicSources, TooManyRequestsIsHonouredWhileOtherCategoriesGoOn) {
    ASSERT_NO_FATAL_FAILURE(start_and_stop_after_first_picture());
    ASSERT_NO_FATAL_FAILURE(switch_to(L"女神"));
    control("retry_after?value=120");
    control("api_fault?name=too_many");
    control("clear");
    EXPECT_EQ(next_picture(), stand_in_) << "a picture despite the 429";
    EXPECT_EQ(api_requests("/api/v1/search"), 1u);

    control("api_fault?name=none");
    EXPECT_EQ(next_picture(), stand_in_) << "asked again within Retry-After";
    ASSERT_NO_FATAL_FAILURE(switch_to(L"影视"));
    EXPECT_EQ(next_picture(), stand_in_) << "another category asked within Retry-After";
    EXPECT_EQ(api_log().size(), 1u) << "asked the host again within Retry-After";

    ASSERT_NO_FATAL_FAILURE(switch_to(L"随机"));
    expect_next_picture_from(controls_, "suiji");
}

// Bing's pictures are downloaded once: pressing on past the archive's days,
// ending the program and starting it again gives pictures from the cache.
TEST_F(PublicSources, EachBingPictureIsDownloadedOnceAlsoAfterANewStart) {
    control("bing_days?count=3");
    ASSERT_NO_FATAL_FAILURE(start_and_stop_after_first_picture());
    ASSERT_NO_FATAL_FAILURE(switch_to(L"风景"));
    control("clear");
    const auto bing_pictures = [&] {
        std::vector<std::string> pictures;
        std::istringstream text(control("targets"));
        for (std::string line; std::getline(text, line);) {
            if (line.starts_with("/th?")) pictures.push_back(line);
        }
        return pictures;
    };
    std::set<std::string> shown;
    for (int i = 0; i < 5; ++i) shown.insert(next_picture());
    EXPECT_EQ(shown.size(), 3u) << "not the archive's three days";
    EXPECT_EQ(bing_pictures().size(), 3u);

    // Ended as a user would, and started again: it goes on with 风景.
    {
        const Process quit(env_text("WALLPAPER_E2E_PROGRAM"), nullptr, L"--quit");
        ASSERT_TRUE(quit.wait_exit(30s));
    }
    ASSERT_TRUE(program_->wait_exit(30s)) << "--quit did not end the program";
    program_.emplace(env_text("WALLPAPER_E2E_PROGRAM"));
    window_ = wait_for_control_window(*program_);
    ASSERT_NE(window_, nullptr);
    controls_ = child_windows(window_);
    ASSERT_EQ(controls_.size(), control_count);
    ASSERT_TRUE(eventually([&] { return IsWindowEnabled(window_) != FALSE; }, 40s));
    click(controls_[stop_button]);
    ASSERT_EQ(text_of(controls_[label]), L"风景");
    for (int i = 0; i < 4; ++i) {
        const std::string bytes = next_picture();
        EXPECT_TRUE(shown.count(bytes)) << "press " << i << " after the new start";
    }
    const std::vector<std::string> pictures = bing_pictures();
    EXPECT_EQ(pictures.size(), 3u) << "a picture downloaded again";
    EXPECT_EQ(std::set<std::string>(pictures.begin(), pictures.end()).size(), pictures.size());
}

// A bad answer leaves the image file whole; the failure counts like an
// answer, so "下一张>>" does not ask that host again within the minute, and
// once the minute is up and the stand-in answers right, the next picture
// arrives. (Each kind of bad answer has its own test in the core's tests.)
TEST_F(PublicSources, BadAnswersLeaveTheImageFileWholeAndAskNoSooner) {
    ASSERT_NO_FATAL_FAILURE(start_and_stop_after_first_picture());
    ASSERT_NO_FATAL_FAILURE(switch_to(L"风景"));
    control("api_fault?name=not_json");
    EXPECT_EQ(next_picture(), stand_in_) << "a picture from a broken archive";
    EXPECT_EQ(api_requests("/HPImageArchive.aspx"), 1u);
    control("api_fault?name=none");
    control("fault?name=cut_short");
    EXPECT_EQ(next_picture(), stand_in_);
    EXPECT_EQ(api_requests("/HPImageArchive.aspx"), 1u) << "asked again within the minute";
    control("fault?name=none");
    std::string bytes;
    // A user pressing now and then, not a loop hammering the button.
    // Until the minute is up, no press asks the archive again.
    const auto press_now_and_then = [&] {
        std::this_thread::sleep_for(1s);
        bytes = next_picture();
        if (bytes != stand_in_) return true;
        EXPECT_EQ(api_requests("/HPImageArchive.aspx"), 1u) << "asked again within the minute";
        return false;
    };
    EXPECT_TRUE(eventually(press_now_and_then, 150s)) << "no picture once the minute was up";
    EXPECT_EQ(bytes, control("last"));
}

}  // namespace
}  // namespace wallpaper::e2e
