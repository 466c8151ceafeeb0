// Bing's pictures of the day: the list of the last days, each day shown once
// before any is shown again.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "switcher/files/json_text.h"
#include "switcher/sources/public_answer.h"
#include "switcher/sources/public_source.h"

namespace wallpaper {
namespace {

// A new day appears once a day; the list is asked again at most this often,
// also across new starts (it is kept in the category's cache folder).
constexpr std::chrono::hours list_lifetime{3};
constexpr const char* list_file_name = "bing-days.json";

struct Day {
    std::string urlbase;
    PictureOrigin origin;
};

class BingSource final : public PublicSource {
public:
    BingSource(const Category& category, const CategorySource& source, const SourceContext& context)
        : PublicSource(SourceKind::bing, category, source, context) {}

private:
    PictureOffer next_offer(PictureFetcher& fetcher) override;
    std::vector<Day> ask_days(PictureFetcher& fetcher) const;
    void read_days(const std::string& text, std::vector<Day>& days) const;
    std::string picture_url(const Day& day) const;
    // The list kept by an earlier start, if it is young enough.
    void load_days();
    void save_days() const;
    std::string list_file() const;

    std::vector<Day> days_;  // newest first
    std::optional<std::chrono::steady_clock::time_point> listed_;
    std::set<std::string> shown_;  // this round's days, by urlbase
    bool loaded_ = false;
};

PictureOffer BingSource::next_offer(PictureFetcher& fetcher) {
    std::unique_lock lock(mutex());
    if (!loaded_) {
        loaded_ = true;
        load_days();
    }
    for (;;) {
        const auto now = context().now();
        if (listed_ && now - *listed_ < list_lifetime) break;
        std::vector<Day> days;
        if (ask_alone(lock, [&] { days = ask_days(fetcher); })) {
            days_ = std::move(days);
            listed_ = now;
            save_days();
            std::erase_if(shown_, [&](const std::string& urlbase) {
                return std::none_of(days_.begin(), days_.end(),
                                    [&](const Day& day) { return day.urlbase == urlbase; });
            });
        }
    }
    auto next = std::find_if(days_.begin(), days_.end(),
                             [&](const Day& day) { return !shown_.contains(day.urlbase); });
    if (next == days_.end()) {  // every day shown: a new round
        shown_.clear();
        next = days_.begin();
    }
    shown_.insert(next->urlbase);
    const Day day = *next;
    lock.unlock();
    return {picture_url(day), day.origin};
}

std::vector<Day> BingSource::ask_days(PictureFetcher& fetcher) const {
    std::vector<Day> days;
    // Eight days from today, then eight from a week ago: together the last
    // 15 or 16 days, the two lists overlapping by a day or two.
    for (const char* range : {"idx=0&n=8", "idx=7&n=8"}) {
        read_days(
            ask_text(fetcher, base() + "/HPImageArchive.aspx?format=js&" + range + "&mkt=zh-CN"),
            days);
        // An archive shorter than a week has given all it has.
        if (days.size() < 8) break;
    }
    return days;
}

void BingSource::read_days(const std::string& text, std::vector<Day>& days) const {
    const PublicAnswer answer(caption());
    const nlohmann::json document = answer.parse(text);
    const nlohmann::json& images = answer.array(document, "images");
    if (images.empty()) answer.refuse("图片列表是空的");
    std::vector<Day> read;
    for (const nlohmann::json& image : images) {
        const std::string& urlbase = answer.text(image, "urlbase");
        if (!is_plain_path(urlbase)) {
            answer.refuse("图片地址“" + urlbase + "”不是本站以 / 开头的路径");
        }
        std::string link;
        if (const auto it = image.find("copyrightlink"); it != image.end() && it->is_string()) {
            link = page_link(it->get<std::string>());
        }
        read.push_back({urlbase, {answer.text(image, "copyright"), link}});
    }
    // Only a whole answer is used: nothing of a refused one.
    for (Day& day : read) {
        const bool known = std::any_of(days.begin(), days.end(),
                                       [&](const Day& d) { return d.urlbase == day.urlbase; });
        if (!known) days.push_back(std::move(day));
    }
}

std::string BingSource::list_file() const {
    if (cache().folder().empty()) return {};
    return cache().folder() + "/" + list_file_name;
}

void BingSource::load_days() {
    const std::string file = list_file();
    if (file.empty()) return;
    std::string text;
    try {
        text = read_file_head(file, max_answer_bytes);
    } catch (const FileError&) {
        return;
    }
    const auto kept = parse_json(text);
    if (!kept.is_object() || kept.value("base", "") != base() ||
        !kept.value("asked", nlohmann::json()).is_number_integer() ||
        !kept.value("days", nlohmann::json()).is_array()) {
        return;
    }
    using namespace std::chrono;
    const auto asked = system_clock::time_point(seconds(kept["asked"].get<long long>()));
    const auto age = system_clock::now() - asked;
    // A list from the future (a clock set back) is as good as none.
    if (age < system_clock::duration::zero() || age >= list_lifetime) return;
    std::vector<Day> days;
    for (const auto& day : kept["days"]) {
        if (!day.is_object()) return;
        const std::string urlbase = day.value("urlbase", "");
        if (!is_plain_path(urlbase)) return;
        days.push_back({urlbase, {day.value("caption", ""), page_link(day.value("link", ""))}});
    }
    if (days.empty()) return;
    days_ = std::move(days);
    listed_ = context().now() - duration_cast<steady_clock::duration>(age);
}

void BingSource::save_days() const {
    const std::string file = list_file();
    if (file.empty()) return;
    nlohmann::json days = nlohmann::json::array();
    for (const Day& day : days_) {
        days.push_back(
            {{"urlbase", day.urlbase}, {"caption", day.origin.caption}, {"link", day.origin.link}});
    }
    using namespace std::chrono;
    const nlohmann::json kept = {
        {"base", base()},
        {"asked", duration_cast<seconds>(system_clock::now().time_since_epoch()).count()},
        {"days", days}};
    try {
        create_folders(cache().folder());
        const std::string text = json_text(kept, 2);
        PartFile part(file + ".part");
        part.write(text.data(), text.size());
        part.close();
        part.replace(file);
    } catch (const std::exception&) {
        // Asked again at the next start; this one goes on with the list.
    }
}

std::string BingSource::picture_url(const Day& day) const {
    const ScreenSize screen = context().screen_size();
    const bool larger = screen.width > 1920 || screen.height > 1080;
    return base() + day.urlbase + (larger ? "_UHD.jpg" : "_1920x1080.jpg");
}

}  // namespace

std::unique_ptr<PictureSource> make_bing_source(const Category& category,
                                                const CategorySource& source,
                                                const SourceContext& context) {
    return std::make_unique<BingSource>(category, source, context);
}

}  // namespace wallpaper
