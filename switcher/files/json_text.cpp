/*
 * Turns off nlohmann's throwing on bad input, through parse's last argument and dump's replace
 * handler.
 */
#include "switcher/files/json_text.h"

namespace wallpaper {

nlohmann::json parse_json(std::string_view text) {
    return nlohmann::json::parse(text, nullptr, false);
}

std::string json_text(const nlohmann::json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace wallpaper
