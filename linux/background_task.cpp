/*
 * Runs a piece of work on its own thread, hands its end back through a GLib idle callback, and
 * turns a caught exception into words for the user. The worker stores what was thrown and queues
 * on_done, which joins the thread before it reads that and calls `done`. A task stays busy from
 * start until that join, even once the work has returned.
 */
#include "linux/background_task.h"

#include <system_error>
#include <utility>

#include "platform/desktop_wallpaper_linux.h"
#include "platform/file_steps.h"
#include "switcher/checks/service_check.h"
#include "switcher/sources/picture_source.h"

namespace wallpaper {

FailureReason failure_reason(const std::exception_ptr& failure) {
    try {
        // `failure` must not be null, so a `done` that gets null for success must not pass it on.
        // The first matching handler wins, so std::exception has to stay below the specific types.
        std::rethrow_exception(failure);
    } catch (const DesktopSetterError& error) {
        return {"桌面不接受", error.what()};
    } catch (const SourceError& error) {
        return {error.what(), error.what()};
    } catch (const HttpStatusError& error) {
        const std::string status = "服务器回答 HTTP " + std::to_string(error.status());
        // Status 404 gives the brief "服务器回答 HTTP 404"; the full text adds that no picture came.
        return {status, status + "，没有给出图片"};
    } catch (const NotAPictureError&) {
        return {"收到的不是图片", "收到的不是图片"};
    } catch (const HttpError& error) {
        std::string brief = "连接失败";
        switch (error.kind()) {
            case HttpFailure::name_not_found:
                brief = "找不到服务器";
                break;
            case HttpFailure::connection_refused:
                brief = "连接被拒绝";
                break;
            case HttpFailure::timed_out:
                brief = "超时";
                break;
            case HttpFailure::certificate:
                brief = "证书不受信任";
                break;
            case HttpFailure::other:
                break;
        }
        return {brief, failure_text(error.kind())};
    } catch (const FileError& error) {
        const std::string reason = error.reason();
        return {"保存失败", "保存图片失败" + (reason.empty() ? "" : "：" + reason)};
    } catch (const std::exception& error) {
        // The desktop setters' and the history's own words are Chinese.
        return {error.what(), error.what()};
    } catch (...) {
        return {"原因不明", "原因不明"};
    }
}

BackgroundTask::~BackgroundTask() {
    if (thread_.joinable()) {
        // Only after the join is the worker's g_idle_add sure to have happened, so the removal can
        // find it.
        thread_.join();
        // Its end, already queued, must not reach an owner that is gone.
        g_idle_remove_by_data(this);
    }
}

bool BackgroundTask::start(std::function<void()> work,
                           std::function<void(std::exception_ptr)> done) {
    if (busy()) return false;
    done_ = std::move(done);
    // Cleared before the thread exists, since the worker may write it at once.
    failure_ = nullptr;
    try {
        thread_ = std::thread([this, work = std::move(work)] {
            try {
                work();
            } catch (...) {
                // An exception leaving the thread's function would end the whole process.
                failure_ = std::current_exception();
            }
            g_idle_add(on_done, this);
        });
    } catch (const std::system_error&) {
        done_ = nullptr;
        return false;
    }
    return true;
}

gboolean BackgroundTask::on_done(gpointer self) {
    auto* task = static_cast<BackgroundTask*>(self);
    // After this busy() is false, so `done` may start the next piece.
    task->thread_.join();
    // `done` may end the task's owner, and the task with it.
    const auto done = std::move(task->done_);
    task->done_ = nullptr;
    const std::exception_ptr failure = std::exchange(task->failure_, nullptr);
    if (done) done(failure);
    return G_SOURCE_REMOVE;
}

}  // namespace wallpaper
