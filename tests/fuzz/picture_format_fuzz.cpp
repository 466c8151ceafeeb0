// Fuzzes the picture signature check against a byte-by-byte reading of the
// four formats' magic numbers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "switcher/sources/picture_format.h"

namespace {

// The length is compared before any byte is read, so an input shorter than the magic, even an
// empty one, is no match and the loop stays inside data.
bool starts(const std::uint8_t* data, std::size_t size, std::initializer_list<int> magic) {
    if (size < magic.size()) return false;
    std::size_t i = 0;
    // Both sides compare as int, and data is unsigned, so a byte such as 0x89 stays 137 and can
    // equal its magic; as a signed char it would be negative.
    for (const int byte : magic) {
        if (data[i++] != byte) return false;
    }
    return true;
}

bool reference(const std::uint8_t* data, std::size_t size) {
    return starts(data, size, {0xFF, 0xD8, 0xFF}) ||
           starts(data, size, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) ||
           starts(data, size, {'B', 'M'}) || starts(data, size, {'G', 'I', 'F', '8', '7', 'a'}) ||
           starts(data, size, {'G', 'I', 'F', '8', '9', 'a'});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    if (wallpaper::looks_like_picture(head) != reference(data, size)) std::abort();
    // Only the first bytes decide.
    const std::size_t cut =
        size < wallpaper::picture_signature_size ? size : wallpaper::picture_signature_size;
    // An input no longer than picture_signature_size is passed whole; a longer one must get the
    // same answer without its tail.
    if (wallpaper::looks_like_picture(head) != wallpaper::looks_like_picture(head.substr(0, cut))) {
        std::abort();
    }
    return 0;
}
