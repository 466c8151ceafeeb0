/*
 * Converts settings files between their stored encoding and UTF-8, and reads or changes one key of
 * INI text while leaving the other lines as they are. The byte order mark decides the encoding on
 * reading and is put back on writing. ini_value() and ini_with_value() both go through lines_of(),
 * section_of() and entry_of(), so they agree on what is a header or an entry. Those helpers return
 * views into the caller's text, which must outlive them.
 */
#include "switcher/settings/ini_text.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "switcher/settings/setting_text.h"

namespace wallpaper {
namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
constexpr std::string_view utf16le_bom = "\xFF\xFE";
constexpr std::string_view utf16be_bom = "\xFE\xFF";

// Splits the code point into 6-bit groups behind a lead byte that tells the length: U+4E2D becomes
// E4 B8 AD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
    std::string out;
    const auto unit = [&](std::size_t i) -> char32_t {
        // The casts to unsigned char keep bytes above 0x7F from being sign-extended into the other
        // half of the unit.
        const auto lo = static_cast<unsigned char>(bytes[i + (little_endian ? 0 : 1)]);
        const auto hi = static_cast<unsigned char>(bytes[i + (little_endian ? 1 : 0)]);
        return static_cast<char32_t>(hi << 8 | lo);
    };
    // An odd byte at the end makes no unit and is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t next = unit(i + 2);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Each half of a surrogate pair carries 10 bits: D83D DE00 gives 0x10000 + 0xF400
                // + 0x200, which is U+1F600. The extra step skips the second half.
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                i += 2;
            } else {
                // The unit after a lone high surrogate is not consumed, so it is still read as a
                // character of its own.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

// Lenient: a byte that starts no valid sequence becomes U+FFFD.
std::u32string utf8_to_code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the length; 0 marks a byte that cannot start a sequence,
        // such as a stray continuation byte.
        const int length = byte < 0x80         ? 1
                           : (byte >> 5) == 6  ? 2
                           : (byte >> 4) == 14 ? 3
                           : (byte >> 3) == 30 ? 4
                                               : 0;
        char32_t c = length == 1   ? byte
                     : length == 2 ? (byte & 0x1F)
                     : length == 3 ? (byte & 0x0F)
                                   : (byte & 0x07);
        // Tested before the loop reads on, so a sequence cut off by the end of the text does not
        // read past it.
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            valid = (next & 0xC0) == 0x80;
            c = c << 6 | (next & 0x3F);
        }
        if (!valid) {
            out += U'\xFFFD';
            // Moves one byte only, so that what follows a broken lead byte survives: C3 41 gives
            // U+FFFD and then "A".
            ++i;
            continue;
        }
        out += c;
        i += static_cast<std::size_t>(length);
    }
    return out;
}

std::string utf8_to_utf16(std::string_view text, bool little_endian) {
    std::string out;
    const auto put = [&](char32_t unit) {
        const char lo = static_cast<char>(unit & 0xFF);
        const char hi = static_cast<char>(unit >> 8);
        out += little_endian ? lo : hi;
        out += little_endian ? hi : lo;
    };
    for (const char32_t c : utf8_to_code_points(text)) {
        if (c >= 0x10000) {
            // The reverse of the pairing in utf16_to_utf8(): U+1F600 less 0x10000 is 0xF600, whose
            // upper bits give D83D and lower ten bits DE00.
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

// Ignores case byte by byte. tolower is undefined for negative values, hence the casts.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Lines with their line ends, so that joining them gives the text back.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // A final line end opens no empty line after it: "a\nb\n" gives two lines, "a\nb" also
        // two, the last one without an end.
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

// The section a line opens, if it is a section header.
std::optional<std::string_view> section_of(std::string_view line) {
    line = trimmed(line);
    if (line.size() < 2 || line.front() != '[') return std::nullopt;
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Spaces inside the brackets and text after them are ignored, so "[ Main ] x" opens "Main".
    return trimmed(line.substr(1, close - 1));
}

// The key and value of a "key = value" line.
std::optional<std::pair<std::string_view, std::string_view>> entry_of(std::string_view line) {
    line = trimmed(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') return std::nullopt;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // Only the first equals sign divides the line, so "link = a=b" has the value "a=b".
    return std::pair{trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1))};
}

}  // namespace

DecodedText decode_text_file(std::string_view bytes) {
    if (bytes.starts_with(utf16le_bom)) {
        return {utf16_to_utf8(bytes.substr(2), true), TextEncoding::utf16le};
    }
    if (bytes.starts_with(utf16be_bom)) {
        return {utf16_to_utf8(bytes.substr(2), false), TextEncoding::utf16be};
    }
    if (bytes.starts_with(utf8_bom)) {
        return {std::string(bytes.substr(utf8_bom.size())), TextEncoding::utf8_bom};
    }
    // Without a mark the bytes pass unchanged, whatever their encoding; IniFile::read() may
    // convert them afterwards.
    return {std::string(bytes), TextEncoding::bytes};
}

std::string encode_text_file(std::string_view text, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::utf16le:
            return std::string(utf16le_bom) + utf8_to_utf16(text, true);
        case TextEncoding::utf16be:
            return std::string(utf16be_bom) + utf8_to_utf16(text, false);
        case TextEncoding::utf8_bom:
            return std::string(utf8_bom) + std::string(text);
        case TextEncoding::bytes:
            break;
    }
    return std::string(text);
}

// The first match wins, and a section that appears again further down is searched too. A key with
// nothing after its equals sign gives an empty string, not nullopt.
std::optional<std::string> ini_value(std::string_view text, std::string_view section,
                                     std::string_view key) {
    bool inside = false;
    for (const std::string_view line : lines_of(text)) {
        if (const auto name = section_of(line)) {
            inside = same_name(*name, section);
            continue;
        }
        if (!inside) continue;
        if (const auto entry = entry_of(line); entry && same_name(entry->first, key)) {
            return std::string(entry->second);
        }
    }
    return std::nullopt;
}

std::string ini_with_value(std::string_view text, std::string_view section, std::string_view key,
                           const std::optional<std::string>& value) {
    const std::vector<std::string_view> lines = lines_of(text);
    // One CRLF anywhere selects CRLF for the lines added, and so does a text without any line end.
    const bool crlf =
        text.find('\n') == std::string_view::npos || text.find("\r\n") != std::string_view::npos;
    const std::string end = crlf ? "\r\n" : "\n";
    // A text whose last line has no line end keeps it so: a line added at
    // the end goes after a line end and gets none of its own, and a last
    // line taken out takes the line end before it along. Setting a key and
    // taking it out again then gives the text back byte for byte.
    const bool open_end = !text.empty() && !text.ends_with('\n');
    const std::string line = value ? std::string(key) + "=" + *value : std::string();

    std::string out;
    bool inside = false;
    bool seen_section = false;
    bool done = false;
    // Where the section's last entry ends, to add the key after it.
    std::size_t insert_at = std::string::npos;
    for (const std::string_view current : lines) {
        if (const auto name = section_of(current)) {
            // Only the first section of this name is changed; a later one with the same name is
            // copied as it is.
            inside = same_name(*name, section) && !seen_section;
            if (inside) seen_section = true;
            out += current;
            // In a section without entries, the new key goes right below the header.
            if (inside) insert_at = out.size();
            continue;
        }
        if (inside && !done) {
            if (const auto found = entry_of(current); found && same_name(found->first, key)) {
                done = true;
                const bool last = !current.ends_with('\n');
                if (value) {
                    out += line;
                    if (!last) out += end;
                } else if (last && out.ends_with('\n')) {
                    // Taking b out of "a=1\r\nb=2" leaves "a=1", again without a line end; the
                    // count covers both CRLF and a lone LF.
                    out.resize(out.size() - (out.ends_with("\r\n") ? 2 : 1));
                }
                continue;
            }
            if (entry_of(current)) {
                out += current;
                // Blank lines and comments do not move this point, so a new key joins the entries
                // instead of landing after the gap before the next section.
                insert_at = out.size();
                continue;
            }
        }
        out += current;
    }
    // Either the key was found and handled, or there was nothing to remove and `out` equals the
    // input.
    if (done || !value) return out;
    if (seen_section) {
        if (insert_at == out.size() && open_end) {
            // After the text's last line, which has no line end.
            out += end;
            out += line;
            return out;
        }
        if (insert_at > 0 && out[insert_at - 1] != '\n') {
            out.insert(insert_at, end);
            insert_at += end.size();
        }
        // Adding y=2 to section a of "[a]\nx=1\n\n[b]\n" gives "[a]\nx=1\ny=2\n\n[b]\n".
        out.insert(insert_at, line + end);
        return out;
    }
    // No such section yet, so it is added at the end. An empty text does not count as open-ended,
    // so it becomes "[s]\r\nk=v\r\n" with no blank line first.
    if (open_end) out += end;
    out += '[';
    out += section;
    out += ']';
    out += end;
    out += line;
    if (!open_end) out += end;
    return out;
}

}  // namespace wallpaper
