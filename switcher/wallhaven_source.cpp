// A search of Wallhaven's catalogue in random order: one page of results at a
// time, used picture by picture before the next page is asked.
#include <string>
#include <vector>

#include "switcher/public_answer.h"
#include "switcher/public_source.h"

namespace wallpaper {
namespace {

struct Page {
    std::vector<PictureOffer> results;
    long long last_page = 1;
    std::string seed;
};

class WallhavenSource final : public PublicSource {
public:
    WallhavenSource(const Category& category, const CategorySource& source,
                    const SourceContext& context)
        : PublicSource(SourceKind::wallhaven, category, source, context),
          query_(source.query),
          categories_(source.wallhaven_categories) {}

private:
    PictureOffer next_offer(PictureFetcher& fetcher) override;
    std::string search_url(long long page, const std::string& seed) const;
    Page read_page(const std::string& text) const;

    const std::string query_;
    const std::string categories_;

    std::vector<PictureOffer> results_;
    std::size_t next_ = 0;
    long long page_ = 0;  // the page results_ came from; 0 before the first
    long long last_page_ = 0;
    // The random order of the pages so far; empty for a new order.
    std::string seed_;
};

PictureOffer WallhavenSource::next_offer(PictureFetcher& fetcher) {
    std::unique_lock lock(mutex());
    while (next_ >= results_.size()) {
        // Past the last page, a new random order from its first page.
        const bool new_order = page_ == 0 || page_ >= last_page_;
        const long long number = new_order ? 1 : page_ + 1;
        const std::string url = search_url(number, new_order ? std::string() : seed_);
        Page page;
        if (!ask_alone(lock, [&] { page = read_page(ask_text(fetcher, url)); })) continue;
        if (page.results.empty()) {
            // A later page may come back empty when the catalogue changed
            // under the order; its first page never should.
            if (number == 1) {
                throw SourceError(caption() + "没有找到符合搜索“" + query_ + "”（Wallhaven 类别 " +
                                  categories_ + "）的图片");
            }
            page_ = 0;
            continue;
        }
        results_ = std::move(page.results);
        next_ = 0;
        page_ = number;
        last_page_ = page.last_page;
        if (number == 1) seed_ = page.seed;
    }
    return results_[next_++];
}

std::string WallhavenSource::search_url(long long page, const std::string& seed) const {
    const ScreenSize screen = context().screen_size();
    std::string url = base() + "/api/v1/search?q=" + query_value(query_) +
                      "&categories=" + query_value(categories_) +
                      "&purity=100&sorting=random&atleast=" + std::to_string(screen.width) + "x" +
                      std::to_string(screen.height) + "&page=" + std::to_string(page);
    if (!seed.empty()) url += "&seed=" + query_value(seed);
    return url;
}

Page WallhavenSource::read_page(const std::string& text) const {
    const PublicAnswer answer(caption());
    const nlohmann::json document = answer.parse(text);
    const nlohmann::json& meta = answer.object(document, "meta");
    Page page;
    page.last_page = answer.number(meta, "last_page");
    if (const auto seed = meta.find("seed"); seed != meta.end() && !seed->is_null()) {
        if (!seed->is_string()) answer.refuse("“seed”应是文字");
        page.seed = seed->get<std::string>();
    }
    for (const nlohmann::json& result : answer.array(document, "data")) {
        const std::string& path = answer.text(result, "path");
        if (!is_picture_url(path, base())) {
            answer.refuse("图片地址“" + path + "”不是 https 网址");
        }
        const std::string& page_url = answer.text(result, "url");
        const std::string link = page_link(page_url);
        if (link.empty()) answer.refuse("图片页面“" + page_url + "”不是网址");
        page.results.push_back({path, {"Wallhaven " + answer.text(result, "id"), link}});
    }
    return page;
}

}  // namespace

std::unique_ptr<PictureSource> make_wallhaven_source(const Category& category,
                                                     const CategorySource& source,
                                                     const SourceContext& context) {
    return std::make_unique<WallhavenSource>(category, source, context);
}

}  // namespace wallpaper
