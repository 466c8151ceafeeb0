#pragma once

#include <gtk/gtk.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linux/settings_file.h"
#include "switcher/checks/service_check.h"
#include "switcher/sources/picture_source.h"

namespace wallpaper {

// Threads of the dialog's "测试": they may outlive the dialog that started
// them (each ends within the check's time limit), so the program keeps them
// and joins them before it ends.
class CheckThreads {
public:
    CheckThreads() = default;
    ~CheckThreads();
    CheckThreads(const CheckThreads&) = delete;
    CheckThreads& operator=(const CheckThreads&) = delete;

    // Runs `work` on a thread of its own; false when no thread can be made.
    bool run(std::function<void()> work);
    // Waits for every thread started (each within its check's time limit).
    void join();

private:
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Running> threads_;
};

// "图片来源": each category's source and the field it needs, and the three
// picture service hosts, read from the settings file and saved back to it.
// Lives on GTK's thread; its checks run on CheckThreads and report back
// through GLib's main loop.
class SourcesDialog {
public:
    struct Hooks {
        // The settings the file holds once saved, to put in force.
        std::function<void(const FileSettings&)> saved;
        // Runs once the dialog is gone (saved, cancelled or closed).
        std::function<void()> closed;
    };

    // Shows the dialog over `parent` (may be null) with what `settings_file`
    // holds; "测试" fetches within `limits`.
    SourcesDialog(GtkWindow* parent, std::string settings_file, SourceContext context,
                  HttpLimits limits, CheckThreads& checks, Hooks hooks);
    ~SourcesDialog();
    SourcesDialog(const SourcesDialog&) = delete;
    SourcesDialog& operator=(const SourcesDialog&) = delete;

    // Null once it has been closed.
    GtkWindow* window() const { return window_; }

private:
    struct Row {
        const Category* category = nullptr;
        GtkWidget* kind = nullptr;    // GtkComboBoxText, ids are the `source` values
        GtkWidget* fields = nullptr;  // GtkStack, a page per kind
        GtkWidget* query = nullptr;
        GtkWidget* folder = nullptr;
        GtkWidget* browse = nullptr;
        GtkWidget* result = nullptr;
    };
    // What "测试" writes into, shared with its threads' reports so that a
    // report that comes after the dialog is gone goes nowhere.
    struct Results {
        std::array<GtkWidget*, 5> labels{};
        int run = 0;  // the press of "测试" whose results are shown
    };
    struct Report;

    void build(GtkWindow* parent);
    GtkWidget* build_row(Row& row, const CategorySource& source);
    static void show_fields(Row& row);
    SourceKind kind_of(const Row& row) const;
    // The rows and hosts as entered; throws SourceValueError with the row named.
    SavedSettings entered() const;
    // The hosts as entered, blank fields at their built-in value.
    ServiceHostNames hosts_in_force(const SavedSettings& saved) const;
    void test();
    void save();
    void close();
    static void show_result(GtkWidget* label, const EndpointCheck& check);
    static gboolean deliver(gpointer report);

    static void on_kind_changed(GtkComboBox*, gpointer row);
    static void on_browse(GtkButton*, gpointer self);
    static void on_browse_storage(GtkButton*, gpointer field);
    static void on_response(GtkDialog*, int response, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    const std::string settings_file_;
    const SourceContext context_;
    const HttpLimits limits_;
    CheckThreads& checks_;
    Hooks hooks_;
    FileSettings read_;
    const ServiceHostNames built_in_hosts_;
    GtkWindow* window_ = nullptr;
    std::array<Row, 5> rows_{};
    std::array<GtkWidget*, 3> host_fields_{};
    GtkWidget* metered_downloads_ = nullptr;  // GtkCheckButton
    GtkWidget* storage_field_ = nullptr;      // "图片保存到"
    std::shared_ptr<Results> results_ = std::make_shared<Results>();
};

}  // namespace wallpaper
