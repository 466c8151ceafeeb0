#include "switcher/sources/folder_source.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include "platform/file_steps.h"
#include "platform/folder_walk.h"
#include "switcher/sources/picture_format.h"
#include "switcher/sources/picture_source.h"

namespace wallpaper {
namespace {

std::string quoted(const std::string& folder) { return "“" + folder + "”"; }

SourceError no_pictures(const std::string& folder) {
    return SourceError("文件夹" + quoted(folder) + "里没有图片（JPEG、PNG、BMP 或 GIF）");
}

// The folder's files, or SourceError saying why the folder cannot be read.
FolderListing list_folder(const std::string& shown, const std::string& root,
                          const std::atomic<bool>* cancel = nullptr) {
    try {
        return walk_folder(root, cancel);
    } catch (const FileError& error) {
        if (!path_exists(root)) throw SourceError("找不到文件夹" + quoted(shown));
        if (!is_folder(root)) throw SourceError(quoted(shown) + "不是文件夹");
        throw SourceError("无法读取文件夹" + quoted(shown) + "：" + error.reason());
    }
}

// Files being written by a browser or by this program are not pictures yet,
// however they start (a .crdownload begins with a valid JPEG header).
bool being_written(const std::string& name) {
    for (const char* suffix :
         {".part", ".crdownload", ".partial", ".download", ".opdownload", ".tmp"}) {
        if (name.ends_with(suffix)) return true;
    }
    return false;
}

std::string file_name(const std::string& path) {
    const auto slash = path.find_last_of(path_separator == '/' ? "/" : "\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A folder of the user's: each take a picture of it at random. Its list is
// kept between takes and read again only when a folder's stamp has changed
// (one look per folder, whatever the number of files) or a picked file has
// gone.
class FolderSource final : public PictureSource {
public:
    explicit FolderSource(std::string folder)
        : shown_(std::move(folder)),
          root_(expand_folder_path(shown_)),
          random_(std::random_device{}()) {}

    Picture take(PictureFetcher& fetcher, bool /*want_new: every take is new*/) override {
        // Files that vanish while this take runs make it read the folder
        // again; a folder that keeps changing under it gets a bounded number.
        int rereads_left = 3;
        std::exception_ptr unreadable;
        for (;;) {
            if (needs_reading() && rereads_left-- > 0) read_folder();
            std::optional<Pick> picking;
            try {
                picking = pick();
            } catch (const SourceError&) {
                // Every file left was one that could not be read: say why.
                if (unreadable) std::rethrow_exception(unreadable);
                throw;
            }
            const Pick& picked = *picking;
            try {
                PartFile part = fetcher.copy_file(picked.path);
                {
                    std::lock_guard lock(mutex_);
                    last_ = picked.path;
                }
                return {std::move(part), PictureOrigin{file_name(picked.path), picked.path, true}};
            } catch (const NotAPictureError&) {
                drop(picked, true);
            } catch (const FileError&) {
                if (is_file(picked.path)) {
                    // One file we may not read: another one will do, until
                    // the folder is read again.
                    unreadable = std::current_exception();
                    drop(picked, false);
                    continue;
                }
                drop(picked, false);
                std::lock_guard lock(mutex_);
                stale_ = true;
            }
        }
    }

private:
    bool needs_reading() {
        std::shared_ptr<const std::vector<FolderStamp>> stamps;
        {
            std::lock_guard lock(mutex_);
            if (stale_ || !stamps_) return true;
            stamps = stamps_;
        }
        return !folders_unchanged(*stamps);
    }

    // Reads the folder without holding the lock: the other thread's take
    // goes on with the list it has.
    void read_folder() {
        FolderListing listing;
        try {
            listing = list_folder(shown_, root_);
        } catch (const SourceError&) {
            std::lock_guard lock(mutex_);
            stamps_.reset();
            files_.clear();
            throw;
        }
        std::erase_if(listing.files,
                      [](const FolderListing::File& file) { return being_written(file.name); });
        std::lock_guard lock(mutex_);
        if (!rejected_.empty()) {
            std::unordered_map<std::string, FileStamp> still_there;
            std::erase_if(listing.files, [&](const FolderListing::File& file) {
                std::string path = listing.path_of(file);
                const auto it = rejected_.find(path);
                if (it == rejected_.end()) return false;
                // Refused as it was; changed since, it is looked at again.
                if (stamp_file(path) != it->second) return false;
                still_there.emplace(std::move(path), it->second);
                return true;
            });
            rejected_ = std::move(still_there);
        }
        // The names alone, each with its folder's number: a 100,000-picture
        // list then takes a few megabytes, not one full path per picture.
        files_ = std::move(listing.files);
        stamps_ = std::make_shared<const std::vector<FolderStamp>>(std::move(listing.folders));
        stale_ = false;
        ++generation_;
    }

    struct Pick {
        std::string path;
        std::size_t at;  // its place in files_ as read at `generation`
        std::uint64_t generation;
    };

    std::string path_of(const FolderListing::File& file) const {
        return joined_path((*stamps_)[file.folder].path, file.name);
    }

    // A file at random, never the one given last while there are others.
    Pick pick() {
        std::lock_guard lock(mutex_);
        const std::size_t count = files_.size();
        if (count == 0) throw no_pictures(shown_);
        std::size_t at = std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
        if (count >= 2 && path_of(files_[at]) == last_) {
            at = (at + 1 + std::uniform_int_distribution<std::size_t>(0, count - 2)(random_)) %
                 count;
        }
        return {path_of(files_[at]), at, generation_};
    }

    // Takes `path` off the list; a file that is no picture stays off it
    // also when the folder is read again.
    void drop(const Pick& picked, bool not_a_picture) {
        std::lock_guard lock(mutex_);
        if (not_a_picture) {
            if (const auto stamp = stamp_file(picked.path)) rejected_[picked.path] = *stamp;
        }
        if (picked.generation != generation_) return;  // a new list, read after the pick
        // The other thread may have dropped a file since, moving this one.
        auto is_picked = [&](const FolderListing::File& file) {
            return path_of(file) == picked.path;
        };
        auto found = picked.at < files_.size() && is_picked(files_[picked.at])
                         ? files_.begin() + static_cast<std::ptrdiff_t>(picked.at)
                         : std::find_if(files_.begin(), files_.end(), is_picked);
        if (found == files_.end()) return;
        *found = std::move(files_.back());
        files_.pop_back();
    }

    const std::string shown_;  // as the user wrote it, for messages
    const std::string root_;

    std::mutex mutex_;
    std::vector<FolderListing::File> files_;  // of the folders in stamps_
    // The folders read, their paths and stamps; null: not read yet.
    std::shared_ptr<const std::vector<FolderStamp>> stamps_;
    bool stale_ = false;            // a listed file has gone
    std::uint64_t generation_ = 0;  // counts reads of the folder
    // Seen not to be pictures, as they were then: the same path with another
    // size or time is another file, and may be a picture now.
    std::unordered_map<std::string, FileStamp> rejected_;
    std::string last_;  // given last
    std::mt19937_64 random_;
};

}  // namespace

std::unique_ptr<PictureSource> make_folder_source(const Category&, const CategorySource& source,
                                                  const SourceContext&) {
    return std::make_unique<FolderSource>(source.folder);
}

std::size_t count_folder_pictures(const std::string& folder, const std::atomic<bool>* cancel) {
    const FolderListing listing = list_folder(folder, expand_folder_path(folder), cancel);
    std::size_t count = 0;
    for (const FolderListing::File& file : listing.files) {
        // Each file is opened and read: on a share, the slow part.
        throw_if_cancelled(cancel);
        if (being_written(file.name)) continue;
        try {
            if (looks_like_picture(read_file_head(listing.path_of(file), picture_signature_size))) {
                ++count;
            }
        } catch (const FileError&) {
            // One the user may not read is no picture the switcher can show.
        }
    }
    if (count == 0) throw no_pictures(folder);
    return count;
}

}  // namespace wallpaper
