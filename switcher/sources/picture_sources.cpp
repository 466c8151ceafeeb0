/*
 * Maps the kind set for a category to the function that makes its source, passing the arguments on
 * unchanged and keeping no state.
 */
#include "switcher/sources/picture_source.h"

namespace wallpaper {

std::unique_ptr<PictureSource> make_picture_source(const Category& category,
                                                   const CategorySource& source,
                                                   const SourceContext& context) {
    switch (source.kind) {
        case SourceKind::service:
            return nullptr;
        case SourceKind::folder:
            return make_folder_source(category, source, context);
        case SourceKind::bing:
            return make_bing_source(category, source, context);
        case SourceKind::wallhaven:
            return make_wallhaven_source(category, source, context);
    }
    // Reached only when kind holds none of the values above; callers see the same nullptr as for
    // the service.
    return nullptr;
}

}  // namespace wallpaper
