#pragma once

#include <exception>
#include <new>
#include <string>

#include "platform/file_steps.h"
#include "platform/http_client.h"
#include "switcher/checks/service_check.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "switcher/settings/service_hosts.h"
#include "switcher/settings/source_settings.h"
#include "switcher/sources/picture_source.h"
#include "window/messages.h"

// Why a step failed, in the words its Chinese user reads: the exceptions the
// program's own steps throw, each told in Chinese. Free of Win32, so it is
// checked on every build.
namespace wallpaper {

// The Chinese reason for `error`; empty when there is none to tell (an
// exception of the library's, whose text is for developers and in English).
// The system's own descriptions (FileError's reason) are in the system's
// language, which is the user's.
inline std::string user_reason(const std::exception& error) {
    // What the program's own checks say, which is written in Chinese.
    if (dynamic_cast<const SourceError*>(&error) || dynamic_cast<const NoPictureError*>(&error) ||
        dynamic_cast<const HostValueError*>(&error) ||
        dynamic_cast<const SourceValueError*>(&error)) {
        return error.what();
    }
    if (const auto* status = dynamic_cast<const HttpStatusError*>(&error)) {
        return std::string(text_of(Message::reason_http_status)) +
               std::to_string(status->status()) + "）";
    }
    if (dynamic_cast<const NotAPictureError*>(&error)) {
        return std::string(text_of(Message::reason_not_a_picture));
    }
    if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
        return failure_text(http->kind());
    }
    if (const auto* file = dynamic_cast<const FileError*>(&error)) {
        return *file->reason() ? std::string(file->reason())
                               : std::string(text_of(Message::reason_file_failed));
    }
    if (dynamic_cast<const std::bad_alloc*>(&error)) {
        return std::string(text_of(Message::reason_out_of_memory));
    }
    return {};
}

// The same for whatever was thrown; never throws.
inline std::string user_reason(std::exception_ptr thrown) noexcept {
    try {
        if (thrown) std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
        try {
            return user_reason(error);
        } catch (...) {
        }
    } catch (...) {
    }
    return {};
}

}  // namespace wallpaper
