// The program under Wine, built for hosts on this machine, against the picture
// service on nginx: every category brings a picture of its own folder.
// run_program_against_service.sh starts the service and passes, in the
// environment, the program, the service CA (DER) and the pictures root.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win_text.h"
#include "tests/e2e/window_driver.h"
#include "tests/service/picture_size.h"

namespace wallpaper::e2e {
namespace {

namespace fs = std::filesystem;

const std::wstring title_prefix = L"壁纸切---by vemrak--->";
const fs::path image_file = L"D:\\壁纸/img.jpg";

// The controls in the order the window creates them.
enum Control : std::size_t { type_button, next_button, stop_button, label, input, control_count };

fs::path env_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set");
    return to_utf16(value);
}

std::set<std::string> pictures_of(const std::string& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(env_path("WALLPAPER_E2E_PICTURES") / folder)) {
        found.insert(read_file(entry.path()));
    }
    if (found.empty()) throw std::runtime_error("no pictures in " + folder);
    return found;
}

// The image file as it is now; empty while it is missing.
std::string image_bytes() {
    std::error_code error;
    return fs::exists(image_file, error) ? read_file(image_file) : std::string();
}

struct Category {
    std::wstring label;
    std::string folder;
};

TEST(ProgramAgainstService, EveryCategoryBringsAPictureOfItsFolder) {
    trust_root_certificate(env_path("WALLPAPER_E2E_CA_DER"));
    set_desktop_wallpaper(L"");
    std::error_code ignored;
    fs::remove(image_file, ignored);

    Process program(env_path("WALLPAPER_E2E_PROGRAM").wstring());
    HWND window = wait_for_window(
        program.id(), [](HWND hwnd) { return title_of(hwnd).starts_with(title_prefix); }, 30s);
    ASSERT_NE(window, nullptr) << "the control window did not appear";
    const std::vector<HWND> controls = child_windows(window);
    ASSERT_EQ(controls.size(), control_count);

    // At start-up the switching cycle fetches category 5 over HTTPS.
    const std::set<std::string> erciyuan = pictures_of("erciyuan");
    std::string bytes;
    ASSERT_TRUE(eventually([&] { return erciyuan.count(bytes = image_bytes()) > 0; }, 30s))
        << "the start-up picture is not one of erciyuan/ (" << bytes.size() << " bytes)";
    // From now on only the buttons fetch.
    click(controls[stop_button]);

    const std::array<Category, 5> order = {{{L"影视", "yingshi"},
                                            {L"随机", "suiji"},
                                            {L"女神", "nvsheng"},
                                            {L"风景", "fengjing"},
                                            {L"二次元", "erciyuan"}}};
    const std::string stand_in = "the previous picture";
    for (const Category& category : order) {
        SCOPED_TRACE(category.folder);
        click(controls[type_button]);
        EXPECT_EQ(text_of(controls[label]), category.label);
        write_file(image_file, stand_in);
        click(controls[next_button]);  // returns once the picture is applied
        bytes = read_file(image_file);
        if (category.folder == "suiji") {
            const auto size = testing::picture_size(bytes);
            ASSERT_TRUE(size) << "not a JPEG or PNG: " << bytes.substr(0, 64);
            EXPECT_EQ(size->width, 1920u);
            EXPECT_EQ(size->height, 1080u);
        } else {
            EXPECT_TRUE(pictures_of(category.folder).count(bytes))
                << "not a picture of " << category.folder << ": " << bytes.size() << " bytes";
        }
        EXPECT_EQ(desktop_wallpaper(), image_file.wstring());
    }
}

}  // namespace
}  // namespace wallpaper::e2e
