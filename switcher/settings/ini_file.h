#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "switcher/settings/ini_text.h"

namespace wallpaper {

// How text without a byte order mark is read and written.
struct IniForm {
    // Turns such text into UTF-8 (the system's ANSI code page on
    // Windows); null keeps its bytes, taken as UTF-8.
    std::function<std::string(std::string_view bytes)> plain_to_utf8;
    // How such a file is written back once it holds more than ASCII
    // (UTF-16 with its mark on Windows, which every reader of INI files
    // there takes as meant); `bytes` writes the UTF-8 as it is.
    TextEncoding plain_non_ascii = TextEncoding::bytes;
};

// A settings file read whole once, changed key by key in memory, and written
// back whole in one step: whoever saves several keys (the picture sources
// dialog, the category and interval kept for the next start) reads it once
// and writes it once, so a failure leaves either every old value or every new
// one, never a mix.
class IniFile {
public:
    using Form = IniForm;

    // A settings file is a few lines; anything larger is not read.
    static constexpr std::size_t max_bytes = 1 << 20;

    // The file at `path` (UTF-8), or an empty text when there is none.
    // Throws FileError naming the file and the system's reason when it
    // cannot be read, or when it is larger than max_bytes.
    static IniFile read(std::string path, Form form = {});

    const std::string& path() const { return path_; }
    // UTF-8, whatever form the file is in.
    const std::string& text() const { return text_; }
    TextEncoding encoding() const { return encoding_; }

    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    // Sets `key` in `[section]` (nullopt removes it), as ini_with_value does.
    void set(std::string_view section, std::string_view key,
             const std::optional<std::string>& value);

    // Writes the whole text in the file's own form: into a file beside it,
    // which is then moved over it (PartFile::replace). Throws FileError.
    void write() const;

private:
    IniFile(std::string path, Form form) : path_(std::move(path)), form_(std::move(form)) {}

    std::string path_;
    Form form_;
    std::string text_;
    TextEncoding encoding_ = TextEncoding::bytes;
};

}  // namespace wallpaper
