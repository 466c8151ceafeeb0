#include "switcher/cycle/wallpaper_switcher.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/folder_walk.h"
#include "switcher/settings/interval.h"
#include "switcher/sources/picture_fetcher.h"
#include "switcher/sources/public_source.h"

namespace wallpaper {
namespace {

HttpLimits with_cancel(HttpLimits limits, const std::atomic<bool>* cancel) {
    limits.cancel = cancel;
    return limits;
}

HttpLimits with_total(HttpLimits limits, std::chrono::milliseconds total) {
    limits.total_timeout = std::min(limits.total_timeout, total);
    limits.connect_timeout = std::min(limits.connect_timeout, limits.total_timeout);
    limits.idle_timeout = std::min(limits.idle_timeout, limits.total_timeout);
    return limits;
}

constexpr const char* image_name = "img.jpg";
constexpr const char* cycle_part = ".cycle.part";
constexpr const char* next_part = ".next.part";
constexpr const char* history_part = ".history.part";

// Every running copy of the program writes its part files under names of its
// own, "img.jpg.<process id>.cycle.part" and ".next.part", so one copy never
// truncates or moves a file another copy is still writing. A source that
// holds one picture while it fetches another gets "img.jpg.<id>-<n>.cycle.part"
// for the n-th (from 1).
std::string part_suffix(const char* role, unsigned serial) {
    std::string suffix = ".";
    suffix += std::to_string(this_process_id());
    if (serial > 0) {
        suffix += '-';
        suffix += std::to_string(serial);
    }
    suffix += role;
    return suffix;
}

// Reads a number without sign or leading zero that fills `text`.
std::optional<std::uint32_t> plain_number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
        text[0] == '0') {
        return std::nullopt;
    }
    return value;
}

// A source that could not be made: every picture asked of it fails with the
// reason, as a failed download fails its cycle.
class UnmadeSource final : public PictureSource {
public:
    explicit UnmadeSource(std::string reason) : reason_(std::move(reason)) {}
    Picture take(PictureFetcher&, bool) override { throw SourceError(reason_); }

private:
    std::string reason_;
};

// Whether `name` is a part file of the image file: nullopt when it is not; 0
// for one without an owner's id (written by an earlier version), or the id.
std::optional<std::uint32_t> part_file_owner(std::string_view name) {
    const std::string prefix = std::string(image_name) + ".";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    for (const std::string_view role : {std::string_view(cycle_part), std::string_view(next_part),
                                        std::string_view(history_part)}) {
        if (name == role.substr(1)) return 0;
        if (!name.ends_with(role)) continue;
        std::string_view id = name.substr(0, name.size() - role.size());
        if (const auto dash = id.find('-'); dash != std::string_view::npos) {
            if (!plain_number(id.substr(dash + 1))) return std::nullopt;
            id = id.substr(0, dash);
        }
        return plain_number(id);
    }
    return std::nullopt;
}

std::string held_back_brief(DownloadsHeldBack::Cause cause, bool nothing_to_show) {
    const char* why = cause == DownloadsHeldBack::Cause::metered ? "按流量计费" : "省电模式";
    return std::string(nothing_to_show ? "不下载新图片" : "已下载的图片") + "（" + why + "）";
}

std::string held_back_text(DownloadsHeldBack::Cause cause, bool nothing_to_show) {
    std::string text =
        cause == DownloadsHeldBack::Cause::metered ? "网络连接按流量计费" : "省电模式已打开";
    text += nothing_to_show ? "：自动换壁纸不下载新图片，这个类别还没有已下载的图片，壁纸暂时不换"
                            : "：自动换壁纸只轮换已下载的图片，不下载新图片";
    return text + "（“下一张>>”仍会下载）。要照常下载，请在“图片来源…”里勾选“" +
           metered_downloads_caption + "”。";
}

}  // namespace

DownloadsHeldBack::DownloadsHeldBack(Cause cause, bool nothing_to_show)
    : SourceError(held_back_text(cause, nothing_to_show)),
      cause_(cause),
      brief_(held_back_brief(cause, nothing_to_show)) {}

WallpaperSwitcher::WallpaperSwitcher(SwitcherSettings settings)
    : url_list_(std::move(settings.url_list)),
      path_(std::move(settings.path)),
      // The folder is written with a backslash and the file joined with a
      // forward slash; Windows takes the mixed separators for both the write
      // and the wallpaper call.
      filepath_(path_ + "/" + image_name),
      set_wallpaper_(std::move(settings.set_wallpaper)),
      source_context_(std::move(settings.source_context)),
      picture_applied_(std::move(settings.picture_applied)),
      category_chosen_(std::move(settings.category_chosen)),
      interval_taken_(std::move(settings.interval_taken)),
      interval_typed_(std::move(settings.interval_typed)),
      trouble_changed_(std::move(settings.trouble_changed)),
      // A fetch under way ends soon after quit(), also while no byte comes.
      limits_(with_cancel(std::move(settings.limits), &quitting_)),
      next_limits_(with_total(limits_, settings.next_total_timeout)),
      first_retry_pause_(settings.first_retry_pause),
      max_retry_pause_(settings.max_retry_pause),
      shortest_cycle_(settings.shortest_cycle),
      traffic_state_(std::move(settings.traffic_state)),
      metered_downloads_(settings.metered_downloads),
      history_(std::move(settings.history)),
      refused_(std::move(settings.refused)),
      favourites_folder_(settings.favourites_folder.empty()
                             ? joined_path(path_, favourites_folder_name)
                             : std::move(settings.favourites_folder)) {
    if (settings.first_category >= 1 && settings.first_category <= category_count) {
        current_category_ = settings.first_category;
    }
    next_category_ = current_category_ % category_count + 1;
    const auto& startup = url_list_.at(current_category_);
    label_ = startup.first;
    current_url_ = startup.second;
    if (interval_seconds_from_text(settings.first_interval_text)) {
        interval_text_ = settings.first_interval_text;
        fallback_interval_text_ = interval_text_;
        taken_interval_text_ = interval_text_;
    }
    sources_ = settings.sources;
    for (int number = 1; number <= category_count; ++number) {
        const auto at = static_cast<std::size_t>(number - 1);
        source_objects_[at] = make_source(number, sources_[at]);
        service_kept_[at] = std::make_unique<ServiceKept>(
            PictureCache(source_context_.cache_folder, category(number).key));
    }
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
        want_new_ = true;
        ++target_serial_;
    }
    const int chosen = next_category_;
    ++next_category_;
    if (category_chosen_) {
        try {
            category_chosen_(chosen);
        } catch (const std::exception&) {
            // Not kept for the next start; this start goes on with it.
        }
    }
}

int WallpaperSwitcher::category_number() const {
    std::lock_guard lock(url_mutex_);
    return current_category_;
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
    if (interval_typed_) interval_typed_(text);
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

std::shared_ptr<PictureSource> WallpaperSwitcher::make_source(int number,
                                                              const CategorySource& source) const {
    try {
        return make_picture_source(category(number), source, source_context_);
    } catch (const std::exception& error) {
        return std::make_shared<UnmadeSource>(error.what());
    }
}

void WallpaperSwitcher::set_sources(const CategorySources& sources) {
    // Made outside the lock (a maker may look at the disk); a category whose
    // settings are unchanged keeps its source and what that knows (a
    // folder's list). Only the window's thread replaces sources.
    const CategorySources before = this->sources();
    std::array<std::shared_ptr<PictureSource>, category_count> made;
    for (int number = 1; number <= category_count; ++number) {
        const auto at = static_cast<std::size_t>(number - 1);
        if (sources[at] != before[at]) made[at] = make_source(number, sources[at]);
    }
    std::lock_guard lock(url_mutex_);
    for (std::size_t at = 0; at < made.size(); ++at) {
        if (sources[at] == before[at]) continue;
        sources_[at] = sources[at];
        source_objects_[at] = std::move(made[at]);
        if (static_cast<int>(at) + 1 == current_category_) {
            want_new_ = true;
            ++target_serial_;
        }
    }
}

CategorySources WallpaperSwitcher::sources() const {
    std::lock_guard lock(url_mutex_);
    return sources_;
}

PictureOrigin WallpaperSwitcher::origin() const {
    std::lock_guard lock(origin_mutex_);
    return origin_;
}

WallpaperSwitcher::Target WallpaperSwitcher::target() const {
    std::lock_guard lock(url_mutex_);
    return {current_url_, source_objects_[static_cast<std::size_t>(current_category_ - 1)],
            want_new_, target_serial_, current_category_};
}

void WallpaperSwitcher::picture_given(const Target& target) {
    std::lock_guard lock(url_mutex_);
    if (target.serial == target_serial_) want_new_ = false;
}

Picture WallpaperSwitcher::fetch(const Target& target, const HttpLimits& limits, const char* role,
                                 bool want_new, std::exception_ptr held_back) {
    PartFileFetcher fetcher(
        [this, role](unsigned serial) { return filepath_ + part_suffix(role, serial); }, limits,
        quitting_);
    if (held_back) {
        std::optional<Picture> kept =
            target.source ? target.source->take_without_download(fetcher, want_new, held_back)
                          : service_kept_[static_cast<std::size_t>(target.number - 1)]->turns.take(
                                fetcher, held_back);
        if (kept) return std::move(*kept);
        try {
            std::rethrow_exception(held_back);
        } catch (const DownloadsHeldBack& reason) {
            throw DownloadsHeldBack(reason.cause(), true);
        }
    }
    if (!target.source) return service_picture(target, fetcher, want_new);
    return target.source->take(fetcher, want_new);
}

std::exception_ptr WallpaperSwitcher::download_hold() const {
    if (!traffic_state_ || metered_downloads_) return nullptr;
    TrafficState state;
    try {
        state = traffic_state_();
    } catch (const std::exception&) {
        return nullptr;  // no answer: free to download
    }
    if (state.metered) {
        return std::make_exception_ptr(DownloadsHeldBack(DownloadsHeldBack::Cause::metered, false));
    }
    if (state.power_saving) {
        return std::make_exception_ptr(
            DownloadsHeldBack(DownloadsHeldBack::Cause::power_saving, false));
    }
    return nullptr;
}

Picture WallpaperSwitcher::service_picture(const Target& target, PictureFetcher& fetcher,
                                           bool want_new) {
    ServiceKept& kept = *service_kept_[static_cast<std::size_t>(target.number - 1)];
    const auto now = source_context_.now();
    std::exception_ptr earlier;
    {
        std::lock_guard lock(kept.mutex);
        // After a failure the service is tried again a minute later; the
        // downloaded pictures are shown meanwhile.
        if (!want_new && kept.failed_at && now - *kept.failed_at < new_picture_spacing) {
            earlier = kept.failure;
        }
    }
    if (earlier) {
        if (auto cached = kept.turns.take(fetcher, earlier)) return std::move(*cached);
    }
    try {
        PartFile part = fetcher.download(target.url);
        // The service answers with a redirect to the picture's own address;
        // its endpoint would show another picture, so without a redirect
        // the origin is not known.
        const std::string final_url = fetcher.last_final_url();
        const PictureOrigin origin = final_url.empty() || final_url == target.url
                                         ? PictureOrigin{}
                                         : PictureOrigin{final_url, final_url, false, final_url};
        try {
            kept.turns.given(kept.turns.cache().add(
                part.path(), picture_address(target.url, part.path()), origin));
        } catch (const std::exception&) {
            // Kept only for a failure later; the picture is given all the same.
        }
        std::lock_guard lock(kept.mutex);
        kept.failed_at.reset();
        kept.failure = nullptr;
        return {std::move(part), origin};
    } catch (const FetchQuit&) {
        throw;
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        {
            std::lock_guard lock(kept.mutex);
            kept.failed_at = now;
            kept.failure = failure;
        }
        if (auto cached = kept.turns.take(fetcher, failure)) return std::move(*cached);
        throw;
    }
}

SwitchTrouble WallpaperSwitcher::trouble() const {
    std::lock_guard lock(trouble_mutex_);
    return trouble_;
}

void WallpaperSwitcher::cycle_ended(std::exception_ptr failure, bool showing_cached) {
    bool changed = false;
    {
        std::lock_guard lock(trouble_mutex_);
        const SwitchTrouble before = trouble_;
        if (failure) {
            ++trouble_.failed_cycles;
            trouble_.why = failure;
            trouble_.showing_cached = showing_cached;
            try {
                std::rethrow_exception(failure);
            } catch (const DownloadsHeldBack&) {
                trouble_.held_back = true;
            } catch (...) {
                trouble_.held_back = false;
            }
        } else {
            trouble_ = {};
        }
        // Told from the third failure on: a change before it shows nothing.
        changed = before.told() ? trouble_ != before : trouble_.told();
    }
    if (changed && trouble_changed_) trouble_changed_();
}

WallpaperSwitcher::Fetched WallpaperSwitcher::fetch_allowed(const Target& target,
                                                            const HttpLimits& limits,
                                                            const char* role, bool want_new,
                                                            std::exception_ptr held_back) {
    for (int tries = 0; tries < refused_tries; ++tries) {
        Fetched fetched{fetch(target, limits, role, want_new, held_back), target.number, {}};
        if (!refused_ && !history_) return fetched;
        std::uint64_t size = 0;
        ContentSum sum;
        read_file_pieces(fetched.picture.part.path(), [&](const char* data, std::size_t piece) {
            sum.add(data, piece);
            size += piece;
        });
        fetched.names = picture_names(fetched.picture.origin, sum.hex(), size);
        if (!refused_ || !refused_->refused(fetched.names)) return fetched;
        // Passed over: the part file goes with `fetched`, and the next one
        // is asked for as the user's "next" would.
        want_new = true;
    }
    throw SourceError("这个类别接连" + std::to_string(refused_tries) +
                      "张图片都是设为“不要这张”的图片");
}

void WallpaperSwitcher::place_locked(Fetched& fetched) {
    fetched.picture.part.replace(filepath_);
    file_origin_ = std::move(fetched.picture.origin);
    file_category_ = fetched.category;
    file_names_ = std::move(fetched.names);
    file_entry_.reset();
    ++file_serial_;
}

bool WallpaperSwitcher::save(Fetched& fetched) {
    std::lock_guard lock(file_mutex_);
    if (quitting_) return false;
    place_locked(fetched);
    return true;
}

bool WallpaperSwitcher::apply_locked() {
    if (quitting_) return false;
    set_wallpaper_(filepath_);
    if (history_ && recorded_serial_ != file_serial_) {
        // Once per picture: the cycle applies again what "下一张" or
        // "上一张" put in the image file meanwhile.
        recorded_serial_ = file_serial_;
        try {
            file_entry_ =
                history_->add(filepath_, file_category_, file_origin_, file_names_, seconds_now());
        } catch (const std::exception&) {
            // Not in the history; the desktop has it all the same.
        }
    }
    std::lock_guard lock(origin_mutex_);
    origin_ = file_origin_;
    on_screen_ = file_entry_;
    return true;
}

void WallpaperSwitcher::applied() {
    if (picture_applied_) picture_applied_();
}

void WallpaperSwitcher::apply_wallpaper() {
    {
        std::lock_guard lock(file_mutex_);
        if (!apply_locked()) return;
    }
    applied();
}

void WallpaperSwitcher::change_next() {
    const Target in_force = target();
    Fetched fetched = fetch_allowed(in_force, next_limits_, next_part, true);
    picture_given(in_force);
    {
        // One step under the lock, so the switching thread cannot slip its
        // own picture in between this save and this apply.
        std::lock_guard lock(file_mutex_);
        if (quitting_) return;
        place_locked(fetched);
        apply_locked();
    }
    applied();
}

std::vector<HistoryEntry> WallpaperSwitcher::history() const {
    return history_ ? history_->entries() : std::vector<HistoryEntry>{};
}

std::optional<HistoryEntry> WallpaperSwitcher::on_screen() const {
    std::lock_guard lock(origin_mutex_);
    return on_screen_;
}

void WallpaperSwitcher::previous() {
    if (!history_) throw NoPictureError("没有保留换过的壁纸");
    const auto before = history_->before(on_screen());
    if (!before) throw NoPictureError("没有更早的壁纸了");
    show(*before);
}

void WallpaperSwitcher::show(const HistoryEntry& entry) {
    static std::atomic<unsigned> serial{0};
    PartFile part(filepath_ + part_suffix(history_part, ++serial));
    read_file_pieces(entry.file,
                     [&](const char* data, std::size_t size) { part.write(data, size); });
    part.close();
    {
        std::lock_guard lock(file_mutex_);
        if (quitting_) return;
        part.replace(filepath_);
        file_origin_ = entry.origin;
        file_category_ = entry.category;
        file_names_ = entry.names;
        file_entry_ = entry;
        // Already in the history: stepping back adds nothing to it.
        recorded_serial_ = ++file_serial_;
        apply_locked();
    }
    applied();
}

KeptPicture WallpaperSwitcher::keep() {
    const auto entry = on_screen();
    if (!entry) throw NoPictureError("桌面上还没有本程序换上的壁纸");
    return keep_picture(entry->file, favourites_folder_, entry->origin, entry->time);
}

void WallpaperSwitcher::refuse(const HistoryEntry& entry) {
    if (refused_) refused_->refuse(entry.names);
    if (history_) history_->remove(entry);
}

void WallpaperSwitcher::refuse(bool then_next) {
    const auto entry = on_screen();
    if (!entry) throw NoPictureError("桌面上还没有本程序换上的壁纸");
    refuse(*entry);
    if (then_next) change_next();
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
    const std::string text = interval_text();
    if (const auto seconds = interval_seconds_from_text(text)) {
        interval_seconds_ = *seconds;
        if (text != taken_interval_text_) {
            taken_interval_text_ = text;
            if (interval_taken_) {
                try {
                    interval_taken_(text);
                } catch (const std::exception&) {
                    // Not kept for the next start; this start goes on with it.
                }
            }
        }
    } else if (interval_seconds_ < 0) {
        // Until the field has once been readable, the field's first value holds.
        interval_seconds_ = *interval_seconds_from_text(fallback_interval_text_);
    }
    const double seconds =
        std::max<double>(interval_seconds_, std::chrono::duration<double>(shortest_cycle_).count());
    try {
        const Target in_force = target();
        Fetched fetched =
            fetch_allowed(in_force, limits_, cycle_part, in_force.want_new, download_hold());
        picture_given(in_force);
        const std::exception_ptr stood_in_for = fetched.picture.stands_in_for;
        if (!save(fetched)) return false;
        cycle_ended(stood_in_for, true);
        pause(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::duration<double>(seconds)),
              false);
        if (quitting_) return false;  // being destroyed: leave the desktop alone
        apply_wallpaper();
        return true;
    } catch (const FetchQuit&) {
        return false;
    } catch (const std::exception&) {
        // A failed cycle is skipped; the caller decides when to try again.
        cycle_ended(std::current_exception(), false);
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
