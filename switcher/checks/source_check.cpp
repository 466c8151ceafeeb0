/*
 * Tries a category's source once and turns the outcome into a pass or fail with a line of Chinese
 * text. check_source picks the route by the source's kind: the service's verdict comes back from
 * check_endpoint as it is, while the folder and public routes return only successes and report
 * failure by throwing. The handlers in check_source are the one place where those exceptions
 * become words. The public route works on a copy of the context whose cache lies in a scratch
 * folder.
 */
#include "switcher/checks/source_check.h"

#include <atomic>
#include <exception>
#include <random>

#include "platform/file_steps.h"
#include "platform/folder_walk.h"
#include "switcher/sources/folder_source.h"
#include "switcher/sources/picture_fetcher.h"

namespace wallpaper {
namespace {

// "1,234,567": the count as the dialog shows it.
std::string grouped(std::size_t count) {
    const std::string digits = std::to_string(count);
    std::string out;
    for (std::size_t at = 0; at < digits.size(); ++at) {
        // A comma goes in when the digits still to come are a multiple of three: for 1234567
        // before the 2 (6 left) and the 5 (3 left). Without at > 0, 123 would become ",123".
        if (at > 0 && (digits.size() - at) % 3 == 0) out += ',';
        out += digits[at];
    }
    return out;
}

// A folder of its own under the system's temporary folder, removed with all
// it holds: the check's cache and picture never touch the user's.
class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device random;
        // Two random numbers in the name make it very unlikely that two checks share a folder,
        // which the first to end would remove under the other.
        path_ = joined_path(temp_folder(), "wallpaper-check-" + std::to_string(random()) +
                                               std::to_string(random()));
        create_folders(path_);
    }
    ~ScratchFolder() { remove_folder_tree(path_); }
    // A copy's destructor would remove the folder while the original still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const { return joined_path(path_, name); }

private:
    std::string path_;
};

EndpointCheck check_folder(const CategorySource& source, const HttpLimits& limits) {
    const std::size_t count = count_folder_pictures(source.folder, limits.cancel);
    return {true, "✓ 找到 " + grouped(count) + " 张图片"};
}

EndpointCheck check_public(const Category& category, const CategorySource& source,
                           SourceContext context, const HttpLimits& limits) {
    // Declared first, so destroyed last: the source, the fetcher and the picture's part file are
    // gone before their folder is removed.
    const ScratchFolder scratch;
    context.cache_folder = scratch.file("cache");
    const std::unique_ptr<PictureSource> made = make_picture_source(category, source, context);
    // A cancelled check ends at the fetcher's next step.
    const std::atomic<bool> never{false};
    // limits.cancel may be null; the flag that stays false then takes its place. The serial gives
    // each part file its own name, so a source can hold one picture while it fetches another.
    PartFileFetcher fetcher(
        [&](unsigned serial) {
            return scratch.file("picture-" + std::to_string(serial) + ".part");
        },
        limits, limits.cancel ? *limits.cancel : never);
    const Picture picture = made->take(fetcher, true);
    // Enough of the picture's start to find its size in the header.
    return {true, picture_description(read_file_head(picture.part.path(), 1u << 20))};
}

}  // namespace

EndpointCheck check_source(const Category& category, const CategorySource& source,
                           const ServiceHostNames& hosts, const SourceContext& context,
                           const HttpLimits& limits) {
    try {
        switch (source.kind) {
            case SourceKind::service:
                return check_endpoint(service_url(category, hosts), limits);
            case SourceKind::folder:
                return check_folder(source, limits);
            case SourceKind::bing:
            case SourceKind::wallhaven:
                return check_public(category, source, context, limits);
        }
        // Reached only when source.kind holds a value that none of the cases names.
        return {false, "✗ " + failure_text(HttpFailure::other)};
    } catch (const SourceError& error) {
        return {false, std::string("✗ ") + error.what()};
    } catch (const HttpStatusError& error) {
        return {false, "✗ 服务器回答 HTTP " + std::to_string(error.status()) + "，没有给出图片"};
    } catch (const NotAPictureError&) {
        return {false, "✗ 收到的不是图片"};
    } catch (const HttpError& error) {
        return {false, "✗ " + failure_text(error.kind())};
    } catch (const FileError& error) {
        // The reason may be empty; the colon is then left out too, so the text doesn't end in a
        // bare "：".
        const std::string reason = error.reason();
        return {false, "✗ 文件操作失败" + (reason.empty() ? "" : "：" + reason)};
    } catch (const std::exception&) {
        return {false, "✗ " + failure_text(HttpFailure::other)};
    }
}

}  // namespace wallpaper
