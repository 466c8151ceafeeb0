/*
 * Turns the exception behind a failed or stood-in cycle into a short text for the label and a
 * whole one for the tooltip. words_for rethrows the stored exception to learn its type and picks
 * both texts; trouble_text then puts a preface before the whole text when downloaded pictures are
 * being shown. trouble_label uses the short text only.
 */
#include "switcher/cycle/trouble_text.h"

#include "platform/file_steps.h"
#include "platform/http_client.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/sources/picture_source.h"

namespace wallpaper {
namespace {

TroubleText words_for(std::exception_ptr why) {
    try {
        // Rethrowing a null pointer is undefined, so null skips the handlers and gets the "原因不明"
        // at the end, as an unknown type does.
        if (why) std::rethrow_exception(why);
    } catch (const DownloadsHeldBack& error) {
        // DownloadsHeldBack derives from SourceError, so its handler must stay above that one, or
        // its own brief would be lost to "来源出错".
        return {error.brief(), error.what()};
    } catch (const ServiceWaitError& error) {
        return {"服务要求稍候", error.what()};
    } catch (const SourceError& error) {
        return {"来源出错", error.what()};
    } catch (const HttpStatusError& error) {
        const std::string status = "HTTP " + std::to_string(error.status());
        return {"服务器出错（" + status + "）", "服务器回答 " + status + "，没有给出图片"};
    } catch (const NotAPictureError&) {
        return {"收到的不是图片", "服务器的回答不是图片"};
    } catch (const HttpError& error) {
        switch (error.kind()) {
            case HttpFailure::name_not_found:
                return {"找不到服务器", "找不到服务器：域名无法解析，可能没有联网"};
            case HttpFailure::connection_refused:
                return {"连不上服务器", "连不上服务器：连接被拒绝"};
            case HttpFailure::timed_out:
                return {"服务器没有回应", "服务器在限定时间内没有回应"};
            case HttpFailure::certificate:
                return {"证书不受信任", "服务器的证书不受信任，没有连接"};
            case HttpFailure::other:
                // Shares the return below the switch with any kind that no case names.
                break;
        }
        return {"连不上服务器", "连不上服务器，可能没有联网"};
    } catch (const FileError& error) {
        const std::string reason = error.reason();
        return {"文件出错", "读写文件失败" + (reason.empty() ? "" : "：" + reason)};
    } catch (...) {
    }
    return {"原因不明", "原因不明"};
}

}  // namespace

TroubleText trouble_text(std::exception_ptr why, bool showing_cached) {
    TroubleText text = words_for(why);
    // Held back on purpose: its own words say what is shown and why.
    bool held_back = false;
    // words_for hands back only text, so the type has to be found by rethrowing once more; any
    // other exception leaves held_back false.
    try {
        if (why) std::rethrow_exception(why);
    } catch (const DownloadsHeldBack&) {
        held_back = true;
    } catch (...) {
    }
    // A refused connection then reads "正在轮换已下载的图片，因为取不到新图片：连不上服务器：连接被拒绝".
    if (showing_cached && !held_back) {
        // The label stays short; its tooltip says the rest.
        text.full = "正在轮换已下载的图片，因为取不到新图片：" + text.full;
    }
    return text;
}

std::string trouble_label(const std::string& category, const TroubleText& text) {
    return category + "：" + text.brief;
}

}  // namespace wallpaper
