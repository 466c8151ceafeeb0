#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http_client.h"

// The settings dialog's test of a picture service: one request to one
// category's endpoint, its answer judged and described for the user. Nothing
// is written and the wallpaper is left alone.
namespace wallpaper {

struct EndpointCheck {
    bool ok = false;
    // "✓ JPEG，1920×1080" or "✗ " and the reason in plain Chinese.
    std::string text;
};

// Shorter than a switching cycle's: the user waits for the answer.
inline HttpLimits check_limits() {
    HttpLimits limits;
    limits.connect_timeout = std::chrono::seconds(8);
    limits.idle_timeout = std::chrono::seconds(10);
    limits.total_timeout = std::chrono::seconds(20);
    limits.max_body_bytes = 64ull << 20;
    return limits;
}

// "✓ JPEG，1920×1080", or "✓ 图片" when the header tells no size, for a
// picture whose first bytes are `bytes`.
std::string picture_description(std::string_view bytes);

// Never throws.
EndpointCheck check_endpoint(const std::string& url, const HttpLimits& limits = check_limits());

// The reason a transport failure gives the user.
std::string failure_text(HttpFailure kind);

}  // namespace wallpaper
