/*
 * Fetches one endpoint into memory and turns the outcome into a yes or no with a line of text for
 * the user. The answer is judged by status first, then by whether it is empty, then by its leading
 * bytes. Exceptions become a failed result, so the caller handles a single kind of outcome.
 */
#include "switcher/checks/service_check.h"

#include <exception>

#include "switcher/sources/picture_format.h"

namespace wallpaper {

std::string failure_text(HttpFailure kind) {
    switch (kind) {
        case HttpFailure::name_not_found:
            return "找不到这个服务器名称";
        case HttpFailure::connection_refused:
            return "连接被拒绝（这个地址和端口上没有服务在运行）";
        case HttpFailure::timed_out:
            return "超时，服务器没有及时回应";
        case HttpFailure::certificate:
            return "服务器的证书不受信任";
        case HttpFailure::other:
            break;
    }
    // Reached for `other`, and also for a value outside the enum, so the function returns a text
    // in each case.
    return "连接失败";
}

std::string picture_description(std::string_view bytes) {
    const auto info = picture_info(bytes);
    // Unreadable dimensions do not count as a failure here; the caller has already decided that
    // the bytes are a picture.
    if (!info) return "✓ 图片";
    return std::string("✓ ") + info->type + "，" + std::to_string(info->width) + "×" +
           std::to_string(info->height);
}

EndpointCheck check_endpoint(const std::string& url, const HttpLimits& limits) {
    try {
        // Held in memory only, up to the limit: the image file is not touched.
        std::string body;
        const HttpResponse response =
            http_get(url, limits, [&](const char* data, std::size_t size) {
                // A client that does not poll the flag itself ends here, at the
                // next piece.
                if (limits.cancel && limits.cancel->load())
                    throw HttpError("the check was cancelled");
                body.append(data, size);
            });
        // Judged before the body, so that an error page is reported by its status, such as HTTP
        // 404, and not as "not a picture".
        if (response.status < 200 || response.status > 299) {
            return {false,
                    "✗ 服务器回答 HTTP " + std::to_string(response.status) + "，没有给出图片"};
        }
        if (body.empty()) return {false, "✗ 服务器的回答是空的，不是图片"};
        if (!looks_like_picture(body)) return {false, "✗ 收到的不是图片"};
        return {true, picture_description(body)};
    } catch (const HttpError& error) {
        // The kind, not the exception's own message, picks the text, so the user sees no technical
        // English.
        return {false, "✗ " + failure_text(error.kind())};
    } catch (const std::exception&) {
        return {false, "✗ " + failure_text(HttpFailure::other)};
    }
}

}  // namespace wallpaper
