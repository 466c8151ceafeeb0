#pragma once

#include <optional>
#include <string>
#include <string_view>

// The settings file beside a portable copy, as Notepad saves it: UTF-16 with
// a byte order mark, UTF-8 with or without one, or the system's ANSI code
// page (GBK on Chinese Windows). Keys and values the program reads are ASCII,
// which all of these carry unchanged, so ANSI text is kept as its bytes.
namespace wallpaper {

enum class TextEncoding { bytes, utf8_bom, utf16le, utf16be };

struct DecodedText {
    std::string text;  // UTF-8 from the UTF forms; the bytes as they are otherwise
    TextEncoding encoding = TextEncoding::bytes;
};

DecodedText decode_text_file(std::string_view bytes);
// The inverse, for writing the file back in the form it came in.
std::string encode_text_file(std::string_view text, TextEncoding encoding);

// The value of `key` in `[section]`; names compare without regard to case,
// blanks around names and values are dropped, lines starting with ';' or '#'
// are comments. The first occurrence wins.
std::optional<std::string> ini_value(std::string_view text, std::string_view section,
                                     std::string_view key);

// `text` with `key` in `[section]` set to `value` (or removed, for nullopt).
// Other lines stay as they are; a missing section is added at the end. New
// lines end as the text's lines do (CRLF for a new file).
std::string ini_with_value(std::string_view text, std::string_view section, std::string_view key,
                           const std::optional<std::string>& value);

}  // namespace wallpaper
