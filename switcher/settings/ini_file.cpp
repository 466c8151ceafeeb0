/*
 * Loads a settings file as UTF-8 text, changes that text in memory through the functions of
 * ini_text, and encodes it again on the way out. Nothing set() does reaches the disk before
 * write().
 */
#include "switcher/settings/ini_file.h"

#include <algorithm>

#include "platform/file_steps.h"

namespace wallpaper {
namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

IniFile IniFile::read(std::string path, Form form) {
    IniFile file(std::move(path), std::move(form));
    if (!path_exists(file.path_)) return file;
    std::string bytes;
    read_file_pieces(file.path_, [&](const char* data, std::size_t size) {
        bytes.append(data, size);
        // Checked after each piece, so an oversized file stops the reading early.
        if (bytes.size() > max_bytes) {
            throw FileError("settings file larger than 1 MiB: " + file.path_,
                            "设置文件超过 1 MB，不是正常的设置文件，没有读取");
        }
    });
    DecodedText decoded = decode_text_file(bytes);
    // Marked files are UTF-8 already after decoding; converting them again would garble them.
    if (decoded.encoding == TextEncoding::bytes && file.form_.plain_to_utf8) {
        decoded.text = file.form_.plain_to_utf8(decoded.text);
    }
    file.text_ = std::move(decoded.text);
    file.encoding_ = decoded.encoding;
    return file;
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const {
    return ini_value(text_, section, key);
}

void IniFile::set(std::string_view section, std::string_view key,
                  const std::optional<std::string>& value) {
    text_ = ini_with_value(text_, section, key, value);
}

void IniFile::write() const {
    // An unmarked file keeps its form while its text is ASCII; one character beyond that selects
    // plain_non_ascii.
    const TextEncoding encoding =
        encoding_ == TextEncoding::bytes && !is_ascii(text_) ? form_.plain_non_ascii : encoding_;
    const std::string bytes = encode_text_file(text_, encoding);
    PartFile part(path_ + ".part");
    part.write(bytes.data(), bytes.size());
    // Closed first, so that the complete text is what gets moved over the old file.
    part.close();
    part.replace(path_);
}

}  // namespace wallpaper
