#pragma once

// Whether a text of ours reads as Chinese to its user: the rule the tests of
// the program's messages share.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wallpaper::testing {

// Code points of UTF-8 text; an invalid sequence fails the test.
inline std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80 ? 1 : lead >> 5 == 6 ? 2 : lead >> 4 == 14 ? 3 : 4;
        if (i + length > text.size()) {
            ADD_FAILURE() << "cut-off UTF-8 in: " << text;
            return out;
        }
        char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next >> 6 != 2) {
                ADD_FAILURE() << "invalid UTF-8 in: " << text;
                return out;
            }
            c = (c << 6) | (next & 0x3F);
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

inline bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
inline bool is_latin(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Words that Chinese Windows itself shows in Latin letters.
inline const std::set<std::u32string> latin_words_kept{
    U"Windows", U"INI", U"HTTP", U"HTTPS", U"http",  U"https", U"URL", U"IP",
    U"IPv",     U"NAS", U"Alt",  U"Ctrl",  U"Shift", U"Esc",   U"KB",  U"MB"};

// What a Chinese reader would stumble over in one of our sentences; empty
// when there is nothing.
inline std::string faults_of(std::string_view text) {
    const std::vector<char32_t> chars = code_points(text);
    std::string faults;
    bool han = false;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        han = han || is_han(chars[i]);
        if (is_latin(chars[i]) || (chars[i] >= '0' && chars[i] <= '9')) {
            std::u32string word;
            bool digits = false;
            while (i < chars.size() &&
                   (is_latin(chars[i]) || (chars[i] >= '0' && chars[i] <= '9'))) {
                digits = digits || !is_latin(chars[i]);
                word += chars[i++];
            }
            --i;
            // A drive letter ("D 盘") is no English, nor a number with letters
            // in it (an address's hex digits, "IPv6").
            if (!digits && word.size() > 1 && !latin_words_kept.contains(word)) {
                faults += "an English word; ";
            }
        }
        // Chinese sentences take full-width punctuation (，。：！？（）) and
        // "……", never the ASCII marks.
        constexpr std::u32string_view ascii_marks = U",.:;!?()";
        if (ascii_marks.find(chars[i]) != std::u32string_view::npos) {
            const bool beside_han =
                (i > 0 && is_han(chars[i - 1])) || (i + 1 < chars.size() && is_han(chars[i + 1]));
            if (beside_han) faults += "an ASCII punctuation mark beside Chinese; ";
        }
    }
    if (!han) faults += "no Chinese; ";
    if (text.find("...") != std::string_view::npos) faults += "\"...\" for \"……\"; ";
    return faults;
}

// `text` without what the user typed or named, which is quoted “so” and is
// not ours to word.
inline std::string without_quoted(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t open = text.find("“", i);
        if (open == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        const std::size_t close = text.find("”", open);
        if (close == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        out += "“”";
        i = close + std::string_view("”").size();
    }
    return out;
}

}  // namespace wallpaper::testing
