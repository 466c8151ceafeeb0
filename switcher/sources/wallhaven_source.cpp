// A search of Wallhaven's catalogue in random order: one page of results at a
// time, used picture by picture before the next page is asked.
#include <string>
#include <vector>

#include "switcher/sources/public_answer.h"
#include "switcher/sources/public_source.h"

namespace wallpaper {
namespace {

// Where the catalogue keeps its pictures.
constexpr std::string_view picture_host = "w.wallhaven.cc";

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
    PictureOffer read_result(const PublicAnswer& answer, const nlohmann::json& result) const;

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
        try {
            if (!ask_alone(lock, [&] { page = read_page(ask_text(fetcher, url)); })) continue;
        } catch (...) {
            // A page that failed as a whole: the next try starts a new order
            // from its first page, not the same page again.
            page_ = 0;
            seed_.clear();
            throw;
        }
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

PictureOffer WallhavenSource::read_result(const PublicAnswer& answer,
                                          const nlohmann::json& result) const {
    if (!result.is_object()) answer.refuse("结果不是对象");
    const std::string& path = answer.text(result, "path");
    // The pictures are on the catalogue's own picture host, or, for another
    // server named in the settings, on that server.
    const bool own_base = base() == public_base(SourceKind::wallhaven);
    if (!is_picture_url(path, base(), own_base ? picture_host : std::string_view())) {
        answer.refuse("图片地址“" + path + "”不在 " +
                      (own_base ? std::string(picture_host) : host_of(base())) +
                      " 上，或不是 https 网址");
    }
    const std::string& page_url = answer.text(result, "url");
    const std::string link = page_link(page_url);
    if (link.empty()) answer.refuse("图片页面“" + page_url + "”不是网址");
    return {path, {"Wallhaven " + answer.text(result, "id"), link}};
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
    const nlohmann::json& data = answer.array(document, "data");
    for (const nlohmann::json& result : data) {
        // One bad entry costs that entry, not the page.
        try {
            page.results.push_back(read_result(answer, result));
        } catch (const SourceError& error) {
            if (context().note) context().note(error.what());
        }
    }
    if (!data.empty() && page.results.empty()) answer.refuse("这一页没有一条可用的结果");
    return page;
}

}  // namespace

std::unique_ptr<PictureSource> make_wallhaven_source(const Category& category,
                                                     const CategorySource& source,
                                                     const SourceContext& context) {
    return std::make_unique<WallhavenSource>(category, source, context);
}

}  // namespace wallpaper
