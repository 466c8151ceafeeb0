/*
 * Builds the table that maps each category number to its label and endpoint URL. All ways of
 * making it end in the three-host function, so paths and schemes are defined in one place and
 * callers differ only in where the hosts come from.
 */
#include "switcher/categories.h"

#ifndef WALLPAPER_HOST_A
#error "WALLPAPER_HOST_A must be set by the build"
#endif

namespace wallpaper {

CategoryTable make_category_table(const std::string& host_a, const std::string& host_b,
                                  const std::string& host_c) {
    return {
        {1, {"影视", "http://" + host_a + "/api/yingshi/img.php"}},
        {2, {"随机", "http://" + host_b + "/1920/1080/"}},
        {3, {"女神", "http://" + host_a + "/api/nvsheng/img.php"}},
        {4, {"风景", "http://" + host_a + "/api/fengjing/img.php"}},
        {5, {"二次元", "https://" + host_c + "/img/acg.php"}},
    };
}

// The order of the array matters: its elements 0, 1 and 2 become host_a, host_b and host_c.
CategoryTable make_category_table(const ServiceHostNames& hosts) {
    return make_category_table(hosts[0], hosts[1], hosts[2]);
}

CategoryTable default_category_table() {
    return make_category_table(WALLPAPER_HOST_A, WALLPAPER_HOST_B, WALLPAPER_HOST_C);
}

}  // namespace wallpaper
