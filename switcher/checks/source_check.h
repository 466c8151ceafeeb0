#pragma once

#include "platform/http_client.h"
#include "switcher/checks/service_check.h"
#include "switcher/settings/categories.h"
#include "switcher/settings/source_settings.h"
#include "switcher/sources/picture_source.h"

// The settings dialog's test of a category's source: one picture asked for
// as a cycle would, judged and described for the user. Nothing replaces the
// image file and the wallpaper is left alone.
namespace wallpaper {

// For the picture service, check_endpoint on the category's endpoint; for a
// folder, also how many pictures it holds ("✓ 找到 1,234 张图片"); for Bing
// and Wallhaven, one request to the API and one picture. limits.cancel ends
// a folder's count as it ends a request. Never throws.
EndpointCheck check_source(const Category& category, const CategorySource& source,
                           const ServiceHostNames& hosts, const SourceContext& context,
                           const HttpLimits& limits = check_limits());

}  // namespace wallpaper
