#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// Reading and writing the program's JSON files and the services' answers, in
// one place: every file that parsed or wrote JSON itself carried a copy of
// the parser or the writer, tens of kilobytes each in the static Windows
// program.
namespace wallpaper {

// `text` as JSON; a discarded value (is_discarded()) when it is not JSON.
// Never throws for bad text.
nlohmann::json parse_json(std::string_view text);

// `value` as text, each level indented by `indent` spaces; a byte that is not
// UTF-8 is replaced, not a reason to fail.
std::string json_text(const nlohmann::json& value, int indent);

}  // namespace wallpaper
