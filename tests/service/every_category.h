#pragma once

// What the tests of the program against the picture service share: the
// program's window found, and every category made to bring a picture of its
// own folder of the service (byte for byte; host B's photo at 1920x1080).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win_text.h"
#include "tests/e2e/window_driver.h"
#include "tests/service/picture_size.h"

namespace wallpaper::e2e {

inline const std::wstring title_prefix = L"壁纸切---by vemrak--->";
inline const std::filesystem::path image_file = L"D:\\壁纸/img.jpg";

// The controls in the order the window creates them.
enum Control : std::size_t { type_button, next_button, stop_button, label, input, control_count };

inline std::filesystem::path env_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set");
    return to_utf16(value);
}

inline std::set<std::string> pictures_of(const std::string& folder) {
    std::set<std::string> found;
    for (const auto& entry :
         std::filesystem::directory_iterator(env_path("WALLPAPER_E2E_PICTURES") / folder)) {
        found.insert(read_file(entry.path()));
    }
    if (found.empty()) throw std::runtime_error("no pictures in " + folder);
    return found;
}

// The image file as it is now; empty while it is missing.
inline std::string image_bytes() {
    std::error_code error;
    return std::filesystem::exists(image_file, error) ? read_file(image_file) : std::string();
}

inline HWND wait_for_control_window(const Process& program) {
    return wait_for_window(
        program.id(), [](HWND hwnd) { return title_of(hwnd).starts_with(title_prefix); }, 30s);
}

// Checks that the category in force brings a picture of `folder` through the
// next-picture button.
inline void expect_next_picture_from(const std::vector<HWND>& controls, const std::string& folder) {
    write_file(image_file, "the previous picture");
    // The fetch runs while the window takes no input; it is over once the
    // window is usable again.
    const HWND window = GetParent(controls[next_button]);
    click(controls[next_button]);
    ASSERT_TRUE(eventually([&] { return IsWindowEnabled(window) != FALSE; }, 30s))
        << "the window stays disabled after the next-picture button";
    const std::string bytes = read_file(image_file);
    if (folder == "suiji") {
        const auto size = testing::picture_size(bytes);
        ASSERT_TRUE(size) << "not a picture: " << bytes.substr(0, 64);
        EXPECT_EQ(size->width, 1920u);
        EXPECT_EQ(size->height, 1080u);
    } else {
        EXPECT_TRUE(pictures_of(folder).count(bytes))
            << "not a picture of " << folder << ": " << bytes.size() << " bytes";
    }
    EXPECT_EQ(desktop_wallpaper(), image_file.wstring());
}

// The start-up picture (category 5, over HTTPS) from erciyuan/, then each
// category in turn through the buttons.
// How long the start-up picture may take: the first cycle's fetch over
// HTTPS, and its retries, under Wine on a machine that may be busy.
inline constexpr auto startup_picture_limit = 90s;

inline void expect_every_category_delivers(HWND window) {
    const std::vector<HWND> controls = child_windows(window);
    ASSERT_EQ(controls.size(), control_count);
    const std::set<std::string> erciyuan = pictures_of("erciyuan");
    std::string bytes;
    ASSERT_TRUE(eventually([&] { return erciyuan.count(bytes = image_bytes()) > 0; },
                           startup_picture_limit))
        << "the start-up picture is not one of erciyuan/ (" << bytes.size() << " bytes)";
    // From now on only the buttons fetch.
    click(controls[stop_button]);

    struct Category {
        std::wstring label;
        std::string folder;
    };
    const std::array<Category, 5> order = {{{L"影视", "yingshi"},
                                            {L"随机", "suiji"},
                                            {L"女神", "nvsheng"},
                                            {L"风景", "fengjing"},
                                            {L"二次元", "erciyuan"}}};
    for (const Category& category : order) {
        SCOPED_TRACE(category.folder);
        click(controls[type_button]);
        EXPECT_EQ(text_of(controls[label]), category.label);
        expect_next_picture_from(controls, category.folder);
    }
}

}  // namespace wallpaper::e2e
