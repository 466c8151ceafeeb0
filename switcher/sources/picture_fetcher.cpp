#include "switcher/sources/picture_fetcher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "switcher/sources/picture_format.h"

namespace wallpaper {
namespace {

// Bodies are written to the part file in blocks of at least this size.
constexpr std::size_t write_block_size = 256 * 1024;

// Keeps the first bytes of what passes, enough to tell a picture by.
class PictureHead {
public:
    void take(const char* data, std::size_t size) {
        if (bytes_.size() < picture_signature_size) {
            bytes_.append(data, std::min(size, picture_signature_size - bytes_.size()));
        }
    }
    bool complete() const { return bytes_.size() == picture_signature_size; }
    bool is_picture() const { return looks_like_picture(bytes_); }

private:
    std::string bytes_;
};

}  // namespace

PartFileFetcher::PartFileFetcher(std::function<std::string(unsigned)> part_path, HttpLimits limits,
                                 const std::atomic<bool>& quitting)
    : part_path_(std::move(part_path)), limits_(std::move(limits)), quitting_(quitting) {}

void PartFileFetcher::check_quitting() const {
    if (quitting_) throw FetchQuit();
}

PartFile PartFileFetcher::download(const std::string& url) {
    check_quitting();
    final_url_.clear();
    // The body goes straight to a file beside the image file, so memory stays
    // flat whatever the picture's size and the image file is only replaced by
    // a complete, checked picture.
    PartFile part(part_path_(serial_++));
    PictureHead head;
    // WinHTTP hands the body over in pieces of 8 KiB under Wine; each write
    // is a system call, so small pieces are gathered into blocks first.
    std::vector<char> block;
    const HttpResponse response = http_get(url, limits_, [&](const char* data, std::size_t size) {
        check_quitting();
        head.take(data, size);
        if (block.empty() && size >= write_block_size) {
            part.write(data, size);
            return;
        }
        if (block.capacity() < write_block_size) block.reserve(write_block_size);
        block.insert(block.end(), data, data + size);
        if (block.size() >= write_block_size) {
            part.write(block.data(), block.size());
            block.clear();
        }
    });
    part.write(block.data(), block.size());

    // An error page or an empty answer must not replace the last good picture
    // (the part file goes with `part`, never written through to the disk).
    if (response.status < 200 || response.status > 299) {
        throw HttpStatusError(url + " answered with status " + std::to_string(response.status),
                              response.status, response.retry_after);
    }
    if (response.body_bytes == 0) throw NotAPictureError(url + " answered with an empty body");
    if (!head.is_picture()) {
        throw NotAPictureError(url + " answered with something that is not a picture");
    }
    part.close();
    final_url_ = response.final_url;
    return part;
}

PartFile PartFileFetcher::copy_file(const std::string& path) {
    check_quitting();
    PartFile part(part_path_(serial_++));
    PictureHead head;
    std::uint64_t copied = 0;
    const auto deadline = std::chrono::steady_clock::now() + limits_.total_timeout;
    read_file_pieces(path, [&](const char* data, std::size_t size) {
        check_quitting();
        head.take(data, size);
        // A file that is no picture is given up at its first bytes, however
        // large it is.
        if (head.complete() && !head.is_picture()) {
            throw NotAPictureError("\"" + path + "\" is not a picture");
        }
        copied += size;
        // Larger than any wallpaper the switcher takes: not one of its pictures.
        if (copied > limits_.max_body_bytes) {
            throw NotAPictureError("\"" + path + "\" is larger than " +
                                   std::to_string(limits_.max_body_bytes >> 20) + " MB");
        }
        // A share that answers slowly may not hold the cycle for ever.
        if (std::chrono::steady_clock::now() > deadline) {
            throw FileError("reading \"" + path + "\" took too long");
        }
        part.write(data, size);
    });
    if (copied == 0) throw NotAPictureError("\"" + path + "\" is empty");
    if (!head.is_picture()) throw NotAPictureError("\"" + path + "\" is not a picture");
    part.close();
    return part;
}

std::string PartFileFetcher::get_text(const std::string& url) {
    check_quitting();
    std::string body;
    const HttpResponse response = http_get(url, limits_, [&](const char* data, std::size_t size) {
        check_quitting();
        if (size > max_answer_bytes - body.size()) {
            throw SourceError("服务器的回答太大（超过 " + std::to_string(max_answer_bytes >> 20) +
                              " MB）：" + url);
        }
        body.append(data, size);
    });
    if (response.status < 200 || response.status > 299) {
        throw HttpStatusError(url + " answered with status " + std::to_string(response.status),
                              response.status, response.retry_after);
    }
    return body;
}

}  // namespace wallpaper
