#include "switcher/picture_source.h"

// Stand-ins until the Bing and Wallhaven sources are merged.
namespace wallpaper {

std::unique_ptr<PictureSource> make_bing_source(const Category&, const CategorySource&,
                                                const SourceContext&) {
    throw SourceError("必应每日图片还不能使用");
}

std::unique_ptr<PictureSource> make_wallhaven_source(const Category&, const CategorySource&,
                                                     const SourceContext&) {
    throw SourceError("Wallhaven 网络图片还不能使用");
}

}  // namespace wallpaper
