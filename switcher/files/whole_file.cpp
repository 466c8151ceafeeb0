/*
 * Reading gathers pieces in memory under a size cap; writing fills a uniquely named part file,
 * then moves it over the target.
 */
#include "switcher/files/whole_file.h"

#include <atomic>

#include "platform/file_steps.h"

namespace wallpaper {

std::string read_whole_file(const std::string& path, std::size_t max_bytes) {
    std::string bytes;
    read_file_pieces(path, [&](const char* data, std::size_t size) {
        // Checked before appending, so `bytes` never outgrows the cap; exactly `max_bytes` still
        // passes.
        if (bytes.size() + size > max_bytes) {
            throw FileError("\"" + path + "\" is larger than " + std::to_string(max_bytes) +
                            " bytes");
        }
        bytes.append(data, size);
    });
    return bytes;
}

void write_whole_file(const std::string& path, const std::string& bytes) {
    // Two threads may write the same file: each through a part of its own.
    static std::atomic<unsigned> counter{0};
    // The process id separates processes, the counter threads: "a.json" might go through
    // "a.json.812-1.tmp".
    PartFile part(path + "." + std::to_string(this_process_id()) + "-" + std::to_string(++counter) +
                  ".tmp");
    part.write(bytes.data(), bytes.size());
    part.close();
    part.replace(path);
}

}  // namespace wallpaper
