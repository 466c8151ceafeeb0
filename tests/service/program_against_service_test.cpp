// The program under Wine, built for hosts on this machine, against the picture
// service on nginx: every category brings a picture of its own folder.
// run_program_against_service.sh starts the service and passes, in the
// environment, the program, the service CA (DER) and the pictures root.
#include <gtest/gtest.h>

#include "tests/service/every_category.h"

namespace wallpaper::e2e {
namespace {

TEST(ProgramAgainstService, EveryCategoryBringsAPictureOfItsFolder) {
    trust_root_certificate(env_path("WALLPAPER_E2E_CA_DER"));
    set_desktop_wallpaper(L"");
    std::error_code ignored;
    std::filesystem::remove(image_file, ignored);

    Process program(env_path("WALLPAPER_E2E_PROGRAM").wstring());
    HWND window = wait_for_control_window(program);
    ASSERT_NE(window, nullptr) << "the control window did not appear";
    expect_every_category_delivers(window);
}

}  // namespace
}  // namespace wallpaper::e2e
