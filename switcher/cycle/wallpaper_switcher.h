#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_steps.h"
#include "platform/http_client.h"
#include "platform/traffic_state.h"
#include "platform/wallpaper.h"
#include "switcher/history/favourites.h"
#include "switcher/history/refused_pictures.h"
#include "switcher/history/wallpaper_history.h"
#include "switcher/settings/categories.h"
#include "switcher/sources/picture_cache.h"
#include "switcher/sources/picture_source.h"

namespace wallpaper {

// The Windows program's folder for the pictures, unless the user names
// another or it cannot be used.
inline constexpr const char* usual_picture_folder = "D:\\壁纸";

// The interval field's text at the very first start (0.1 minutes).
inline constexpr const char* initial_interval_text = "0.1";

// What the program fixes and the tests replace: where pictures come from, where
// they go, and how the desktop is told.
struct SwitcherSettings {
    CategoryTable url_list = default_category_table();
    std::string path = usual_picture_folder;
    std::function<void(const std::string& file)> set_wallpaper = set_desktop_wallpaper;
    // The switching cycle's fetch limits.
    HttpLimits limits{};
    // The next-picture button holds the window for its whole fetch, and
    // Windows offers to end a window that has not answered for 5 s; so its
    // fetch gets a shorter total limit. Its other limits are the cycle's.
    std::chrono::milliseconds next_total_timeout{15'000};
    // Pause after a failed cycle: doubles per failure in a row, up to the cap.
    std::chrono::milliseconds first_retry_pause{1'000};
    std::chrono::milliseconds max_retry_pause{60'000};
    // No interval makes a cycle faster than this (the endurance tests run
    // thousands of cycles and lower it).
    std::chrono::milliseconds shortest_cycle{1'000};
    // Where each category's pictures come from (by number - 1). A category
    // of kind service fetches from url_list; by default all do.
    CategorySources sources{};
    // What the other sources are made with: the cache folder, the screen.
    SourceContext source_context{};
    // Called, on the thread that applied it, once a picture reached the desktop.
    std::function<void()> picture_applied{};
    // The choices the user made last time: the category in force at start
    // (1 to 5; another number means the first start's) and the interval
    // field's text (one that does not read as an interval means the first
    // start's).
    int first_category = startup_category;
    std::string first_interval_text = initial_interval_text;
    // Called on the window's thread when the category button chose a
    // category, with its number; to keep the choice for the next start.
    std::function<void(int number)> category_chosen{};
    // Called on the switching thread when a cycle reads an interval text that
    // is valid and differs from the last one taken; to keep it.
    std::function<void(const std::string& text)> interval_taken{};
    // Called by set_interval_text, on the window's thread, with each text the
    // field comes to hold; to keep it as typed. Must not wait for the disk.
    std::function<void(const std::string& text)> interval_typed{};
    // Called on the switching thread when trouble() changed.
    std::function<void()> trouble_changed{};
    // The pictures shown ("上一张", "最近的壁纸…"); null: none kept.
    std::shared_ptr<WallpaperHistory> history{};
    // The pictures never to show again ("不要这张"); null: none refused.
    std::shared_ptr<RefusedPictures> refused{};
    // Where "收藏这张" puts its copies; empty: "收藏" in the storage folder.
    std::string favourites_folder{};
    // Asked before each automatic cycle: on a metered connection or with
    // battery saver on, the cycle downloads nothing and shows a picture
    // downloaded earlier. Null: always free to download. "下一张>>" never asks.
    std::function<TrafficState()> traffic_state{};
    // The user's "download all the same" (metered_downloads_caption).
    bool metered_downloads = false;
};

// The check box that lets automatic cycles download on a metered connection
// or with battery saver on.
inline constexpr const char* metered_downloads_caption = "按流量计费或省电时也下载新图片";

// Why an automatic cycle downloaded nothing: the connection is metered or
// battery saver is on. what() says so, and what the cycle did instead, for
// the user.
class DownloadsHeldBack : public SourceError {
public:
    enum class Cause { metered, power_saving };
    // `nothing_to_show`: the category has no downloaded picture either.
    DownloadsHeldBack(Cause cause, bool nothing_to_show);
    // A few words for the category label.
    const std::string& brief() const noexcept { return brief_; }
    Cause cause() const noexcept { return cause_; }

private:
    Cause cause_;
    std::string brief_;
};

// After this many failed cycles in a row the window tells why.
inline constexpr int cycles_before_telling = 3;

// How the automatic switching fares: the cycles in a row that brought no new
// picture (failed, or showed a downloaded one instead), and why the last did.
struct SwitchTrouble {
    int failed_cycles = 0;
    std::exception_ptr why;       // null while cycles succeed
    bool showing_cached = false;  // the last cycle showed a downloaded picture instead
    bool held_back = false;  // the last cycle downloaded nothing on purpose (DownloadsHeldBack)
    bool operator==(const SwitchTrouble&) const = default;
    // Whether the window says why: from the third failed cycle on, and at
    // once while downloads are held back.
    bool told() const { return held_back || failed_cycles >= cycles_before_telling; }
};

// "上一张", "收藏这张" or "不要这张" had nothing to act on; what() says so
// for the user.
class NoPictureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A category gives only pictures the user refused.
inline constexpr int refused_tries = 12;

// A part file that no fetch has written for this long belongs to no running
// fetch, whichever process's id its name carries (ids are reused).
inline constexpr std::chrono::minutes stale_part_age{10};

// Holds the switching state (categories, current endpoint, image file, the
// switching flag) and the operations on it. The window's thread calls
// change_type, stop, set_interval_text and quit, and a thread of the window's
// change_next; the switching thread, started by start(), runs run_cycle.
class WallpaperSwitcher {
public:
    // Prepares the storage folder; throws FileError when it cannot be created.
    explicit WallpaperSwitcher(SwitcherSettings settings = {});
    // Ends a wait in progress and joins the switching thread, if one runs.
    ~WallpaperSwitcher();
    WallpaperSwitcher(const WallpaperSwitcher&) = delete;
    WallpaperSwitcher& operator=(const WallpaperSwitcher&) = delete;

    // Selects the next category (1, 2, 3, 4, 5, 1, ...).
    void change_type();
    // Fetches, saves and applies one picture now; throws on the failing step.
    void change_next();
    // Clears the switching flag; the cycle in progress still completes.
    void stop();
    // The interval field's text, as the window last saw it.
    void set_interval_text(std::string text);

    // Ends the switching at once: a wait in progress ends, a fetch in
    // progress is dropped at its next piece, and the picture waiting for its
    // interval is never applied. On return nothing more is saved or applied.
    void quit();

    // Starts the switching thread (once). `ended`, if given, is called on that
    // thread as it ends.
    void start(std::function<void()> ended = {});
    // Waits for the switching thread to end.
    void join();
    // Waits up to `timeout` for the switching thread to end; true once it
    // has (or never ran).
    bool join_for(std::chrono::milliseconds timeout);

    std::string label_text() const;
    // The number (1 to 5) of the category in force.
    int category_number() const;
    // The interval field's text, as the window last saw it.
    std::string interval_text() const;
    std::string current_url() const;
    const std::string& filepath() const { return filepath_; }
    // The storage folder, as the settings name it.
    const std::string& folder() const { return path_; }
    CategoryTable url_list() const;
    // Replaces the table (new hosts): from the next fetch that begins, the
    // cycle's and the button's, the category in force comes from it.
    void set_url_list(CategoryTable table);
    // Replaces the sources (the settings dialog saved): from the next fetch
    // that begins, each category takes its pictures from its new source.
    void set_sources(const CategorySources& sources);
    CategorySources sources() const;
    // Where the picture now on the desktop came from; empty before the first.
    PictureOrigin origin() const;
    bool switching() const { return switching_on_.load(); }
    // The fetch limits of the switching cycle and of the next-picture button.
    const HttpLimits& cycle_limits() const { return limits_; }
    const HttpLimits& next_limits() const { return next_limits_; }
    std::optional<double> interval_seconds() const;
    // How the automatic switching fares; the window tells the user once
    // told() says so.
    SwitchTrouble trouble() const;
    // The user's choice to download on a metered connection or with battery
    // saver on; in force from the next cycle.
    void set_metered_downloads(bool allowed) { metered_downloads_ = allowed; }
    bool metered_downloads() const { return metered_downloads_.load(); }

    // The history, newest first; empty when none is kept.
    std::vector<HistoryEntry> history() const;
    // The history's entry of the picture on the desktop; nothing before the
    // first or when no history is kept.
    std::optional<HistoryEntry> on_screen() const;
    // "上一张": sets the picture shown before the one on the desktop; pressed
    // again it goes further back. Throws NoPictureError when there is none
    // further back, FileError.
    void previous();
    // Sets the history's `entry` as the wallpaper (a double-click in the
    // history); the next "上一张" goes back from it. Throws FileError.
    void show(const HistoryEntry& entry);
    // "收藏这张": a copy of the picture on the desktop in the favourites
    // folder. Throws NoPictureError, FileError.
    KeptPicture keep();
    // "不要这张": the picture on the desktop (or `entry` of the history) is
    // never shown again and leaves the history; with `then_next` the next
    // picture comes at once (as change_next). Throws NoPictureError,
    // FileError, and what change_next throws.
    void refuse(bool then_next = true);
    void refuse(const HistoryEntry& entry);
    const std::string& favourites_folder() const { return favourites_folder_; }

    // One cycle: read the interval, fetch, save, wait, apply. True when the
    // picture reached the desktop; never throws.
    bool run_cycle();
    // Applies the image file as the wallpaper, unless quit() has been called.
    void apply_wallpaper();

private:
    // What the next fetch takes from: the category in force, its service
    // endpoint or its source, and whether a new picture is wanted.
    struct Target {
        std::string url;
        std::shared_ptr<PictureSource> source;  // null: the picture service at `url`
        bool want_new = false;
        std::uint64_t serial = 0;
        int number = startup_category;
    };

    // What a picture-service category keeps for when its service fails: its
    // recent pictures, and the last failure and when it was.
    struct ServiceKept {
        explicit ServiceKept(PictureCache cache) : turns(std::move(cache)) {}
        CachedTurns turns;
        std::mutex mutex;
        std::optional<std::chrono::steady_clock::time_point> failed_at;
        std::exception_ptr failure;
    };
    // A fetched picture, with what it is known by when refused.
    struct Fetched {
        Picture picture;
        int category = 0;
        std::vector<std::string> names;
    };

    void switching_loop();
    Target target() const;
    // The category's picture in a checked part file; throws on failure.
    // With `held_back` set, nothing is downloaded: a picture downloaded
    // earlier stands in, or DownloadsHeldBack is thrown.
    Picture fetch(const Target& target, const HttpLimits& limits, const char* role, bool want_new,
                  std::exception_ptr held_back);
    // Why the automatic cycle about to begin must download nothing; null
    // when it may.
    std::exception_ptr download_hold() const;
    Picture service_picture(const Target& target, PictureFetcher& fetcher, bool want_new);
    void cycle_ended(std::exception_ptr failure, bool showing_cached);
    // fetch, passing over refused pictures (at most refused_tries of them).
    Fetched fetch_allowed(const Target& target, const HttpLimits& limits, const char* role,
                          bool want_new, std::exception_ptr held_back = nullptr);
    // Puts the fetched picture in the image file (file_mutex_ held).
    void place_locked(Fetched& fetched);
    // The first picture of a category is given; later fetches of the same
    // category may take what the source already has.
    void picture_given(const Target& target);
    std::shared_ptr<PictureSource> make_source(int number, const CategorySource& source) const;
    // Removes the part files beside the image file that no running copy of
    // the program is writing.
    void sweep_part_files() const;
    // Replaces the image file with the picture; false, leaving the image
    // file alone, once quit() has been called.
    bool save(Fetched& fetched);
    // Applies the image file (file_mutex_ held); false once quit() has been
    // called. The caller reports it with applied() once the lock is released.
    bool apply_locked();
    void applied();
    // Sleeps `duration` unless the switcher is being destroyed (or, with
    // `until_stopped`, switching is stopped meanwhile).
    void pause(std::chrono::nanoseconds duration, bool until_stopped);

    mutable std::mutex url_mutex_;
    std::string current_url_;
    std::string label_;
    int current_category_ = startup_category;
    CategoryTable url_list_;
    CategorySources sources_;
    std::array<std::shared_ptr<PictureSource>, category_count> source_objects_;
    std::array<std::unique_ptr<ServiceKept>, category_count> service_kept_;
    bool want_new_ = true;             // the category in force has given no picture yet
    std::uint64_t target_serial_ = 0;  // counts changes of the category in force
    const std::string path_;
    const std::string filepath_;
    const std::function<void(const std::string&)> set_wallpaper_;
    const SourceContext source_context_;
    const std::function<void()> picture_applied_;
    const std::function<void(int)> category_chosen_;
    const std::function<void(const std::string&)> interval_taken_;
    const std::function<void(const std::string&)> interval_typed_;
    const std::function<void()> trouble_changed_;
    mutable std::mutex trouble_mutex_;
    SwitchTrouble trouble_;
    const HttpLimits limits_;
    const HttpLimits next_limits_;
    const std::chrono::milliseconds first_retry_pause_;
    const std::chrono::milliseconds max_retry_pause_;
    const std::chrono::milliseconds shortest_cycle_;
    const std::function<TrafficState()> traffic_state_;
    std::atomic<bool> metered_downloads_;

    std::atomic<bool> switching_on_{true};
    int next_category_ = 1;  // window's thread only
    // The interval in seconds; negative until a cycle has read one. Written
    // by the switching thread only; atomic for interval_seconds().
    std::atomic<double> interval_seconds_{-1};

    mutable std::mutex interval_mutex_;
    std::string interval_text_ = initial_interval_text;
    // The interval a cycle falls back on until the field reads as one, and the
    // last text handed to interval_taken; switching thread only after start.
    std::string fallback_interval_text_ = initial_interval_text;
    std::string taken_interval_text_ = initial_interval_text;

    // Serialises replacing the image file and handing it to the desktop.
    std::mutex file_mutex_;
    // Of the image file; under file_mutex_.
    PictureOrigin file_origin_;
    int file_category_ = 0;
    std::vector<std::string> file_names_;
    std::optional<HistoryEntry> file_entry_;  // its history entry, once it has one
    std::uint64_t file_serial_ = 0;           // counts replacements
    std::uint64_t recorded_serial_ = 0;       // the last one in the history
    const std::shared_ptr<WallpaperHistory> history_;
    const std::shared_ptr<RefusedPictures> refused_;
    const std::string favourites_folder_;

    mutable std::mutex origin_mutex_;
    PictureOrigin origin_;  // of the picture on the desktop
    std::optional<HistoryEntry> on_screen_;

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::atomic<bool> quitting_{false};  // set under wake_mutex_
    bool thread_ended_ = false;          // under wake_mutex_

    std::thread thread_;
};

}  // namespace wallpaper
