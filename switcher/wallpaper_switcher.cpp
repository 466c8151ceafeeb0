#include "switcher/wallpaper_switcher.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "switcher/interval.h"
#include "switcher/picture_format.h"

namespace wallpaper {
namespace {

HttpLimits with_total(HttpLimits limits, std::chrono::milliseconds total) {
    limits.total_timeout = std::min(limits.total_timeout, total);
    limits.connect_timeout = std::min(limits.connect_timeout, limits.total_timeout);
    limits.idle_timeout = std::min(limits.idle_timeout, limits.total_timeout);
    return limits;
}

constexpr const char* image_name = "img.jpg";
constexpr const char* cycle_part = ".cycle.part";
constexpr const char* next_part = ".next.part";
// Bodies are written to the part file in blocks of at least this size.
constexpr std::size_t write_block_size = 256 * 1024;

// Every running copy of the program writes its part files under names of its
// own, "img.jpg.<process id>.cycle.part" and ".next.part", so one copy never
// truncates or moves a file another copy is still writing.
std::string part_suffix(const char* role) {
    std::string suffix = ".";
    suffix += std::to_string(this_process_id());
    suffix += role;
    return suffix;
}

// Whether `name` is a part file of the image file: nullopt when it is not; 0
// for one without an owner's id (written by an earlier version), or the id.
std::optional<std::uint32_t> part_file_owner(std::string_view name) {
    const std::string prefix = std::string(image_name) + ".";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    for (const std::string_view role :
         {std::string_view(cycle_part), std::string_view(next_part)}) {
        if (name == role.substr(1)) return 0;
        if (!name.ends_with(role)) continue;
        const std::string_view id = name.substr(0, name.size() - role.size());
        std::uint32_t owner = 0;
        const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), owner);
        if (error != std::errc() || end != id.data() + id.size() || id.empty() || id[0] == '0') {
            return std::nullopt;
        }
        return owner;
    }
    return std::nullopt;
}

}  // namespace

WallpaperSwitcher::WallpaperSwitcher(SwitcherSettings settings)
    : url_list_(std::move(settings.url_list)),
      path_(std::move(settings.path)),
      // The folder is written with a backslash and the file joined with a
      // forward slash; Windows takes the mixed separators for both the write
      // and the wallpaper call.
      filepath_(path_ + "/" + image_name),
      set_wallpaper_(std::move(settings.set_wallpaper)),
      limits_(std::move(settings.limits)),
      next_limits_(with_total(limits_, settings.next_total_timeout)),
      first_retry_pause_(settings.first_retry_pause),
      max_retry_pause_(settings.max_retry_pause) {
    const auto& startup = url_list_.at(startup_category);
    label_ = startup.first;
    current_url_ = startup.second;
    // Anything already at the path (a folder, even a file) is left alone.
    if (!path_exists(path_)) create_folders(path_);
    sweep_part_files();
}

void WallpaperSwitcher::sweep_part_files() const {
    // A copy ended from outside (Task Manager, a crash, a power cut) leaves its
    // part files behind. One is removed when its owner no longer runs, when it
    // is this process's own (left by an earlier process with the same id), or
    // when nobody has written it for longer than any fetch may take.
    const std::uint32_t self = this_process_id();
    for (const FolderFile& file : files_in(path_)) {
        const auto owner = part_file_owner(file.name);
        if (!owner) continue;
        const bool stale = file.age >= stale_part_age;
        const bool orphan = *owner != 0 && (*owner == self || !process_running(*owner));
        if (stale || orphan) remove_file(path_ + "/" + file.name);
    }
}

WallpaperSwitcher::~WallpaperSwitcher() {
    {
        std::lock_guard lock(wake_mutex_);
        quitting_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WallpaperSwitcher::change_type() {
    if (next_category_ > category_count) next_category_ = 1;
    {
        std::lock_guard lock(url_mutex_);
        const auto& [label, url] = url_list_.at(next_category_);
        current_url_ = url;
        label_ = label;
        current_category_ = next_category_;
    }
    ++next_category_;
}

CategoryTable WallpaperSwitcher::url_list() const {
    std::lock_guard lock(url_mutex_);
    return url_list_;
}

void WallpaperSwitcher::set_url_list(CategoryTable table) {
    std::lock_guard lock(url_mutex_);
    url_list_ = std::move(table);
    current_url_ = url_list_.at(current_category_).second;
}

std::string WallpaperSwitcher::label_text() const {
    std::lock_guard lock(url_mutex_);
    return label_;
}

std::string WallpaperSwitcher::current_url() const {
    std::lock_guard lock(url_mutex_);
    return current_url_;
}

void WallpaperSwitcher::set_interval_text(std::string text) {
    std::lock_guard lock(interval_mutex_);
    interval_text_ = std::move(text);
}

std::string WallpaperSwitcher::interval_text() const {
    std::lock_guard lock(interval_mutex_);
    return interval_text_;
}

std::optional<double> WallpaperSwitcher::interval_seconds() const {
    const double seen = interval_seconds_.load();
    if (seen < 0) return std::nullopt;
    return seen;
}

PartFile WallpaperSwitcher::fetch_picture(const std::string& url, const HttpLimits& limits,
                                          const char* role) {
    // The body goes straight to a file beside the image file, so memory stays
    // flat whatever the picture's size and the image file is only replaced by
    // a complete, checked picture.
    PartFile part(filepath_ + part_suffix(role));
    std::string head;
    // WinHTTP hands the body over in pieces of 8 KiB under Wine; each write
    // is a system call, so small pieces are gathered into blocks first.
    std::vector<char> block;
    const HttpResponse response = http_get(url, limits, [&](const char* data, std::size_t size) {
        if (quitting_) throw std::runtime_error("the switching has ended");
        if (head.size() < picture_signature_size) {
            head.append(data, std::min(size, picture_signature_size - head.size()));
        }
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
        throw NotAPictureError(url + " answered with status " + std::to_string(response.status));
    }
    if (response.body_bytes == 0) throw NotAPictureError(url + " answered with an empty body");
    if (!looks_like_picture(head)) {
        throw NotAPictureError(url + " answered with something that is not a picture");
    }
    part.close();
    return part;
}

bool WallpaperSwitcher::save(PartFile& part) {
    std::lock_guard lock(file_mutex_);
    if (quitting_) return false;
    part.replace(filepath_);
    return true;
}

void WallpaperSwitcher::apply_wallpaper() {
    std::lock_guard lock(file_mutex_);
    if (quitting_) return;
    set_wallpaper_(filepath_);
}

void WallpaperSwitcher::change_next() {
    PartFile part = fetch_picture(current_url(), next_limits_, next_part);
    // One step under the lock, so the switching thread cannot slip its own
    // picture in between this save and this apply.
    std::lock_guard lock(file_mutex_);
    part.replace(filepath_);
    set_wallpaper_(filepath_);
}

void WallpaperSwitcher::stop() {
    switching_on_ = false;
    // Wakes a pause after failed cycles; an interval wait ignores it.
    { std::lock_guard lock(wake_mutex_); }
    wake_.notify_all();
}

void WallpaperSwitcher::quit() {
    {
        std::lock_guard lock(wake_mutex_);
        quitting_ = true;
        switching_on_ = false;
    }
    wake_.notify_all();
    // Waits for a save or an apply under way; those that come later see
    // quitting_ under the same lock and do nothing.
    std::lock_guard lock(file_mutex_);
}

void WallpaperSwitcher::start(std::function<void()> ended) {
    if (thread_.joinable()) return;
    thread_ = std::thread([this, ended = std::move(ended)] {
        switching_loop();
        {
            std::lock_guard lock(wake_mutex_);
            thread_ended_ = true;
        }
        wake_.notify_all();
        if (ended) ended();
    });
}

void WallpaperSwitcher::join() {
    if (thread_.joinable()) thread_.join();
}

bool WallpaperSwitcher::join_for(std::chrono::milliseconds timeout) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock lock(wake_mutex_);
        if (!wake_.wait_for(lock, timeout, [&] { return thread_ended_; })) return false;
    }
    thread_.join();
    return true;
}

void WallpaperSwitcher::pause(std::chrono::nanoseconds duration, bool until_stopped) {
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, duration,
                   [&] { return quitting_ || (until_stopped && !switching_on_.load()); });
}

bool WallpaperSwitcher::run_cycle() {
    if (const auto seconds = interval_seconds_from_text(interval_text())) {
        interval_seconds_ = *seconds;
    } else if (interval_seconds_ < 0) {
        // Until the field has once been readable, the field's first value holds.
        interval_seconds_ = *interval_seconds_from_text(initial_interval_text);
    }
    const double seconds = interval_seconds_;
    try {
        PartFile part = fetch_picture(current_url(), limits_, cycle_part);
        if (!save(part)) return false;
        pause(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::duration<double>(seconds)),
              false);
        if (quitting_) return false;  // being destroyed: leave the desktop alone
        apply_wallpaper();
        return true;
    } catch (const std::exception&) {
        // A failed cycle is skipped; the caller decides when to try again.
        return false;
    }
}

void WallpaperSwitcher::switching_loop() {
    std::chrono::milliseconds retry_pause{0};
    while (switching_on_ && !quitting_) {
        if (run_cycle()) {
            retry_pause = std::chrono::milliseconds{0};
            continue;
        }
        // Without a pause a dead network or a failing service would make this
        // loop spin and hammer the service. Stop ends the pause at once.
        retry_pause = retry_pause.count() == 0 ? first_retry_pause_
                                               : std::min(retry_pause * 2, max_retry_pause_);
        pause(retry_pause, true);
    }
}

}  // namespace wallpaper
