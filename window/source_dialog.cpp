/*
 * Runs the modal dialog that picks each category's picture source, the service hosts, the storage
 * folder and the metered-download choice. The window's controls hold what is typed; rows_ holds
 * each category's kind, folder and search text, and is brought up to date from the visible field
 * before a kind changes, a check runs or a save starts. Testing sends checks to other threads,
 * which post results back through a shared mailbox. Saving validates everything first, then writes
 * the store, reads it back and gives the result to the running switcher. Destroying the window
 * cancels the checks and frees results still queued.
 */
#include "window/source_dialog.h"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file_steps.h"
#include "platform/win_text.h"
#include "switcher/checks/check_rounds.h"
#include "switcher/checks/source_check.h"
#include "switcher/settings/categories.h"
#include "switcher/settings/setting_text.h"
#include "switcher/settings/storage_folder.h"
#include "window/folder_picker.h"
#include "window/last_error.h"
#include "window/messages.h"
#include "window/source_dialog_ids.h"
#include "window/user_reason.h"

namespace wallpaper {
namespace {

// Posted to the dialog itself with a CheckResult pointer in lParam. Whoever takes the message out
// of the queue owns the result and must delete it, so the message must not be sent with anything
// else in lParam.
constexpr UINT check_done = WM_APP + 0x140;
// These three arrays run in parallel with service_hosts and ServiceHostNames: index i means the
// same host in all of them. Some code reaches them by position and some by the numeric value of a
// ServiceHost, so the two orders have to agree.
constexpr std::array<int, 3> host_fields = {IDC_HOST_A, IDC_HOST_B, IDC_HOST_C};
constexpr std::array<int, 3> host_labels = {IDC_HOST_LABEL_A, IDC_HOST_LABEL_B, IDC_HOST_LABEL_C};
constexpr std::array<const char*, 3> host_names = {"服务 A", "服务 B", "服务 C"};
// The drop-down list's order.
constexpr std::array<SourceKind, 4> listed_kinds = {SourceKind::wallhaven, SourceKind::bing,
                                                    SourceKind::folder, SourceKind::service};

// Where the checks, on threads of their own, send their results. The dialog
// may be gone by the time a check ends; then the result is dropped.
struct Mailbox {
    // Held by a check while it tests dialog and posts, and by the dialog while it clears dialog
    // and empties the queue. Without it a check could see a live window, lose the processor, and
    // post a result nobody would free.
    std::mutex mutex;
    // Null before the window is initialised and again from its WM_DESTROY on; a check that finds
    // null keeps its result and frees it.
    HWND dialog = nullptr;
};

struct CheckResult {
    // The value of round_ when the test started. A result left over from round 1 is recognised by
    // this once round 2 has begun.
    unsigned round;
    std::size_t row;
    EndpointCheck check;
};

// GetWindowTextW needs room for the terminating null but does not count it in its answer. For
// "abc" the buffer starts at 4 characters and is cut to 3; for an empty control it starts at 1 and
// is cut to 0.
std::wstring item_text(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

void set_text(HWND dialog, int id, const std::string& utf8) {
    SetDlgItemTextW(dialog, id, to_utf16(utf8).c_str());
}

void show_message(HWND owner, const std::string& text, UINT icon) {
    MessageBoxW(owner, to_utf16(text).c_str(), to_utf16(text_of(Message::sources_caption)).c_str(),
                MB_OK | icon);
}

// Lists the categories whose host is still a placeholder, joined by "、"; an empty result means
// that each host has been set. fill() uses that to choose between the first-start text and the
// ordinary introduction.
std::string categories_without_service(const ServiceHostNames& hosts) {
    std::string list;
    for (const ServiceHost host : service_hosts) {
        if (!is_placeholder_host(hosts[static_cast<std::size_t>(host)])) continue;
        if (!list.empty()) list += "、";
        list += host_categories(host);
    }
    return list;
}

// "cn.bing.com" of "https://cn.bing.com".
std::string host_of_base(const std::string& base) {
    const auto separator = base.find("://");
    return separator == std::string::npos ? base : base.substr(separator + 3);
}

// The words a row uses for a settings key.
std::string key_words(std::string_view key) {
    if (key == source_key) return "图片来源";
    if (key == folder_key) return "文件夹";
    if (key == query_key) return "搜索词";
    return std::string(key);
}

// What a row says of the values of its category that the settings hold but
// cannot use: each one's text as stored and why, so it can be mended here.
std::string refused_text(const std::vector<RefusedValue>& refused) {
    // Still being empty marks the first value: that one gets the "✗" heading and later ones a "；".
    // With nothing refused the text stays empty, so fill() leaves the row's result line blank.
    std::string text;
    for (const RefusedValue& value : refused) {
        text += text.empty() ? "✗ " + std::string(text_of(Message::sources_stored_refused)) : "；";
        text += key_words(value.key);
        if (!value.text.empty()) text += "“" + value.text + "”";
        text += "，" + value.reason;
    }
    if (!text.empty()) text += "。" + std::string(text_of(Message::sources_mend_hint));
    return text;
}

// A value the user typed that a row's check refused.
struct RowProblem {
    // Index into rows_ and categories, counted from 0; save() adds it to IDC_FIELD_FIRST to find
    // the field to select.
    std::size_t row;
    std::string text;
};

class SourceDialog {
public:
    // Keeps a reference, so the context must outlive the dialog. Saving changes it in place:
    // in_force is replaced by the settings read back.
    explicit SourceDialog(SourceDialogContext& context) : context_(context) {}

    static INT_PTR CALLBACK procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
        // The object's address comes with WM_INITDIALOG and is kept in the window from then on.
        // Messages that arrive earlier, such as WM_SETFONT, find no object and get the default
        // handling below.
        if (message == WM_INITDIALOG) SetWindowLongPtrW(dialog, DWLP_USER, lparam);
        auto* self = reinterpret_cast<SourceDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
        if (!self) return FALSE;
        try {
            return self->handle(dialog, message, wparam, lparam);
        } catch (const std::exception& error) {
            // Nothing may unwind through the system's frames.
            const std::string reason = user_reason(error);
            show_message(
                dialog,
                std::string(text_of(Message::services_dialog_failed)) +
                    (reason.empty() ? std::string(text_of(Message::reason_unknown)) : reason),
                MB_ICONERROR);
            return TRUE;
        }
    }

private:
    INT_PTR handle(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_INITDIALOG:
                // Must be set before fill(): setting the text of an edit control sends EN_CHANGE
                // straight back into this procedure, and the handler for it uses dialog_.
                dialog_ = dialog;
                context_.dialog = dialog;
                {
                    std::lock_guard lock(mailbox_->mutex);
                    mailbox_->dialog = dialog;
                }
                fill();
                return TRUE;
            case WM_COMMAND:
                return command(LOWORD(wparam), HIWORD(wparam));
            case check_done: {
                // Takes ownership before the round is looked at, so a result of an earlier round
                // is freed too, not just one that is shown.
                const std::unique_ptr<CheckResult> result(reinterpret_cast<CheckResult*>(lparam));
                if (result->round == round_) {
                    set_text(dialog_, IDC_RESULT_FIRST + static_cast<int>(result->row),
                             result->check.text);
                }
                return TRUE;
            }
            case WM_DESTROY:
                // The checks still under way end soon; their owner waits
                // for them before it goes.
                context_.checks.cancel();
                // Comes while the window still exists, because the queue is searched by its
                // handle. After this no check can post to it.
                forget_checks();
                context_.dialog = nullptr;
                return FALSE;
        }
        return FALSE;
    }

    INT_PTR command(int id, int code) {
        // The controls of the rows have consecutive ids, so the distance from the first one is the
        // row: IDC_KIND_FIRST + 2 belongs to row 2, the third category. Each such block in the
        // resource must be category_count ids long and must not overlap another.
        if (id >= IDC_KIND_FIRST && id < IDC_KIND_FIRST + category_count) {
            if (code == CBN_SELCHANGE) change_kind(static_cast<std::size_t>(id - IDC_KIND_FIRST));
            return TRUE;
        }
        if (id >= IDC_BROWSE_FIRST && id < IDC_BROWSE_FIRST + category_count) {
            if (code == BN_CLICKED) browse(static_cast<std::size_t>(id - IDC_BROWSE_FIRST));
            return TRUE;
        }
        if ((id == IDC_HOST_A || id == IDC_HOST_B || id == IDC_HOST_C) && code == EN_CHANGE) {
            // A row that uses a service quotes the host field's current text in its note, so each
            // keystroke there refreshes the notes. It also happens while fill() sets the host
            // fields, when rows_ still holds its initial values.
            for (std::size_t row = 0; row < rows_.size(); ++row) show_row(row);
            return TRUE;
        }
        switch (id) {
            case IDC_STORAGE_BROWSE:
                if (code == BN_CLICKED) browse_storage();
                return TRUE;
            case IDC_SOURCES_TEST:
                test();
                return TRUE;
            case IDOK:
                // A refused value or a failed write keeps the dialog open with the typed text
                // intact; save() has already told the user why.
                if (save()) close(IDOK);
                return TRUE;
            case IDCANCEL:
                close(IDCANCEL);
                return TRUE;
        }
        return FALSE;
    }

    void fill() {
        // These are the hosts in force, not the stored text. They go into the fields before the
        // rows are loaded, since a service row's note reads its host from the field.
        const ServiceHostNames& hosts = context_.in_force.hosts.hosts;
        for (std::size_t i = 0; i < host_fields.size(); ++i) {
            set_text(dialog_, host_fields[i], hosts[i]);
            set_text(
                dialog_, host_labels[i],
                std::string(host_names[i]) + "（" + host_categories(service_hosts[i]) + "）：");
        }
        const std::string missing = categories_without_service(hosts);
        std::string intro;
        if (context_.first_start && !missing.empty()) {
            intro = missing + " " + std::string(text_of(Message::services_first_start));
        } else {
            intro = std::string(text_of(Message::sources_intro)) +
                    std::string(text_of(Message::services_stored_in)) + context_.store.place();
        }
        set_text(dialog_, IDC_SOURCES_INTRO, intro);
        set_text(dialog_, IDC_METERED_DOWNLOADS, metered_downloads_caption);
        SendDlgItemMessageW(dialog_, IDC_METERED_DOWNLOADS, BM_SETCHECK,
                            context_.switcher.metered_downloads() ? BST_CHECKED : BST_UNCHECKED, 0);
        try {
            // Remembered for save(), which compares it with the folder typed to decide whether to
            // write it and whether to announce that it takes effect at the next start.
            stored_folder_ = context_.store.picture_folder();
        } catch (const std::exception&) {
            // Unreadable: shown empty, the usual folder; "保存" writes it anew.
        }
        set_text(dialog_, IDC_STORAGE_FOLDER, stored_folder_.value_or(""));
        SendDlgItemMessageW(
            dialog_, IDC_STORAGE_FOLDER, EM_SETCUEBANNER, FALSE,
            reinterpret_cast<LPARAM>(to_utf16(text_of(Message::storage_cue)).c_str()));

        for (const Category& category : categories) {
            // Category numbers start at 1 and rows at 0. Other methods index categories directly
            // by row, so the table must stay in number order: number 3 has to be at index 2.
            const auto row = static_cast<std::size_t>(category.number - 1);
            // As the settings ask for it: a refused value is shown as it is
            // stored, with why, to be mended.
            const CategorySource& source = context_.in_force.sources.asked[row];
            rows_[row] = SourceChoice{source.kind, source.folder, source.query};
            set_text(dialog_, IDC_RESULT_FIRST + static_cast<int>(row),
                     refused_text(context_.in_force.sources.refused[row]));
            set_text(dialog_, IDC_LABEL_FIRST + static_cast<int>(row), std::string(category.label));
            HWND list = kind_list(row);
            // The entries go in by position, and both load_row() and change_kind() translate
            // positions through listed_kinds. The list must therefore not be a sorted one, or a
            // selection would stand for another kind.
            for (const SourceKind kind : listed_kinds) {
                SendMessageW(list, CB_ADDSTRING, 0,
                             reinterpret_cast<LPARAM>(to_utf16(source_kind_caption(kind)).c_str()));
            }
            load_row(row);
        }
    }

    HWND kind_list(std::size_t row) const {
        return GetDlgItem(dialog_, IDC_KIND_FIRST + static_cast<int>(row));
    }
    HWND field(std::size_t row) const {
        return GetDlgItem(dialog_, IDC_FIELD_FIRST + static_cast<int>(row));
    }

    // Shows the row's kind and the field of that kind.
    void load_row(std::size_t row) {
        const SourceChoice& choice = rows_[row];
        for (std::size_t i = 0; i < listed_kinds.size(); ++i) {
            if (listed_kinds[i] == choice.kind) {
                SendMessageW(kind_list(row), CB_SETCURSEL, i, 0);
            }
        }
        // One edit control serves both the folder and the search text. For the other kinds the
        // search text is loaded into it as well, but show_row() hides the field and keep_field()
        // does not read it back.
        const std::string& text = choice.kind == SourceKind::folder ? choice.folder : choice.query;
        SetWindowTextW(field(row), to_utf16(text).c_str());
        const Message cue = choice.kind == SourceKind::folder ? Message::sources_folder_cue
                                                              : Message::sources_query_cue;
        SendMessageW(field(row), EM_SETCUEBANNER, FALSE,
                     reinterpret_cast<LPARAM>(to_utf16(text_of(cue)).c_str()));
        show_row(row);
    }

    // What the field holds now goes to the row's field of its kind.
    void keep_field(std::size_t row) {
        // For Bing and a service nothing is stored, so a folder or search text typed earlier
        // survives a visit to those kinds and returns when its kind is chosen again.
        SourceChoice& choice = rows_[row];
        if (choice.kind == SourceKind::folder) {
            choice.folder =
                to_utf8_lenient(item_text(dialog_, IDC_FIELD_FIRST + static_cast<int>(row)));
        } else if (choice.kind == SourceKind::wallhaven) {
            choice.query =
                to_utf8_lenient(item_text(dialog_, IDC_FIELD_FIRST + static_cast<int>(row)));
        }
    }

    void change_kind(std::size_t row) {
        const LRESULT selected = SendMessageW(kind_list(row), CB_GETCURSEL, 0, 0);
        // CB_GETCURSEL answers CB_ERR, which is -1, when nothing is selected; the row then stays
        // as it was.
        if (selected < 0 || selected >= static_cast<LRESULT>(listed_kinds.size())) return;
        // Has to come before the new kind is set, because keep_field() files the text under the
        // row's current kind. Done afterwards, a folder path would end up as the search text.
        // load_row() then overwrites the field.
        keep_field(row);
        rows_[row].kind = listed_kinds[static_cast<std::size_t>(selected)];
        load_row(row);
        set_text(dialog_, IDC_RESULT_FIRST + static_cast<int>(row), "");
    }

    // Makes the row's controls match its kind: a folder has the field and the browse button, a
    // search has the field alone, and the other kinds have a note in their place. It changes no
    // row data, so it can be called at any time.
    void show_row(std::size_t row) {
        const SourceKind kind = rows_[row].kind;
        const int index = static_cast<int>(row);
        const bool has_field = kind == SourceKind::folder || kind == SourceKind::wallhaven;
        ShowWindow(field(row), has_field ? SW_SHOW : SW_HIDE);
        ShowWindow(GetDlgItem(dialog_, IDC_BROWSE_FIRST + index),
                   kind == SourceKind::folder ? SW_SHOW : SW_HIDE);
        ShowWindow(GetDlgItem(dialog_, IDC_NOTE_FIRST + index), has_field ? SW_HIDE : SW_SHOW);
        // The field ends before "浏览…" for a folder, and where the note
        // ends for a search; measured now, so a change of scale is followed.
        RECT box{};
        RECT end{};
        // Hidden controls have rectangles too, so the note can serve as a measure while it is not
        // shown. Both rectangles are in screen coordinates, which is enough as just their
        // difference is used.
        GetWindowRect(field(row), &box);
        if (kind == SourceKind::folder) {
            GetWindowRect(GetDlgItem(dialog_, IDC_BROWSE_FIRST + index), &end);
            RECT gap{0, 0, 4, 0};  // dialog units, as in the resource
            MapDialogRect(dialog_, &gap);
            // With the button's left edge at 500, a gap of 6 pixels and the field starting at 200,
            // the right edge becomes 494 and the field 294 pixels wide.
            end.right = end.left - gap.right;
        } else {
            GetWindowRect(GetDlgItem(dialog_, IDC_NOTE_FIRST + index), &end);
        }
        // SWP_NOMOVE makes the two zeros count for nothing: the left edge stays, which is why the
        // width is measured from box.left.
        SetWindowPos(field(row), nullptr, 0, 0, end.right - box.left, box.bottom - box.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        std::string note;
        if (kind == SourceKind::service) {
            const auto host = static_cast<std::size_t>(categories[row].host);
            note = std::string(text_of(Message::sources_service_note)) + host_names[host] + "：" +
                   to_utf8_lenient(item_text(dialog_, host_fields[host]));
        } else if (kind == SourceKind::bing) {
            note = std::string(text_of(Message::sources_bing_note)) + " " +
                   host_of_base(resolved_base(row, SourceKind::bing));
        }
        set_text(dialog_, IDC_NOTE_FIRST + index, note);
    }

    // The address the row's source of `kind` would use: the one set, or the
    // public one.
    std::string resolved_base(std::size_t row, SourceKind kind) const {
        // Looks at the resolved sources, not the ones asked for that fill() shows. A base set for
        // another kind is passed over, so a row just switched to Bing names the public address.
        const CategorySource& source = context_.in_force.sources.sources[row];
        if (source.kind == kind && !source.base.empty()) return source.base;
        return std::string(public_base(kind));
    }

    void browse(std::size_t row) {
        // Takes in what was typed but not saved, so the picker is given that folder and not an
        // older one.
        keep_field(row);
        const std::optional<std::wstring> folder =
            pick_folder(dialog_, to_utf16(rows_[row].folder),
                        to_utf16(text_of(Message::sources_browse_caption)));
        if (!folder) return;
        rows_[row].folder = to_utf8(*folder);
        SetWindowTextW(field(row), folder->c_str());
    }

    void browse_storage() {
        const std::string typed = to_utf8_lenient(item_text(dialog_, IDC_STORAGE_FOLDER));
        const std::optional<std::wstring> folder =
            pick_folder(dialog_, to_utf16(std::string(trimmed(typed))),
                        to_utf16(text_of(Message::storage_browse_caption)));
        if (folder) SetDlgItemTextW(dialog_, IDC_STORAGE_FOLDER, folder->c_str());
    }

    // The hosts in the fields (an empty one: the default); nullopt with the
    // reason for one refused.
    struct Hosts {
        std::array<std::optional<std::string>, 3> names;
        std::array<std::string, 3> reasons;
    };
    // Used by test(), which goes on past a refused host so that rows not using it can still be
    // checked. save() parses the fields itself because it stops at the first refusal and must tell
    // an empty field from the default typed out.
    Hosts read_hosts() const {
        Hosts hosts;
        const ServiceHostNames defaults = built_in_hosts();
        for (std::size_t i = 0; i < host_fields.size(); ++i) {
            const std::string value = to_utf8_lenient(item_text(dialog_, host_fields[i]));
            if (trimmed(value).empty()) {
                hosts.names[i] = defaults[i];
                continue;
            }
            try {
                hosts.names[i] = parse_host_value(value, service_hosts[i]);
            } catch (const HostValueError& error) {
                hosts.reasons[i] = error.what();
            }
        }
        return hosts;
    }

    // The rows' fields checked as the settings reader checks them; each
    // refused one comes back as a problem naming its row. Every row's field
    // is read first, so none below a problem is left with older text.
    std::vector<RowProblem> check_rows() {
        for (std::size_t row = 0; row < rows_.size(); ++row) keep_field(row);
        std::vector<RowProblem> problems;
        for (std::size_t row = 0; row < rows_.size(); ++row) {
            if (std::optional<RowProblem> problem = check_row(row)) {
                problems.push_back(std::move(*problem));
            }
        }
        return problems;
    }

    std::optional<RowProblem> check_row(std::size_t row) {
        // A reference on purpose: a value that passes is replaced by its parsed form, which is
        // what gets tested and saved. If parsing throws, the assignment does not happen and the
        // message quotes the text as typed.
        SourceChoice& choice = rows_[row];
        const std::string label(categories[row].label);
        try {
            if (choice.kind == SourceKind::folder) {
                // A folder of nothing but spaces and tabs gets a message of its own, that a folder
                // is needed, instead of a parser's reason.
                if (choice.folder.find_first_not_of(" \t") == std::string::npos) {
                    return RowProblem{
                        row, label + "：" + std::string(text_of(Message::sources_folder_needed))};
                }
                choice.folder = parse_folder_value(choice.folder);
            }
        } catch (const SourceValueError& error) {
            return RowProblem{row, label + " 的文件夹“" + choice.folder + "”" +
                                       std::string(text_of(Message::services_value_refused)) +
                                       error.what() + "。"};
        }
        try {
            if (choice.kind == SourceKind::wallhaven) {
                choice.query = parse_query_value(choice.query);
            }
        } catch (const SourceValueError& error) {
            return RowProblem{row, label + " 的搜索词“" + choice.query + "”" +
                                       std::string(text_of(Message::services_value_refused)) +
                                       error.what() + "。"};
        }
        return std::nullopt;
    }

    // The sources the rows set, over what the store sets besides (a Wallhaven
    // search's categories, an address): resolved as the settings are at the
    // next start.
    CategorySources chosen_sources(const ServiceHostNames& hosts) const {
        // Shaped like a place that settings are read from, with the category labels as section
        // names, so the rows pass through the same resolve_sources() as stored settings. It is put
        // first in the list, ahead of the store's places.
        SourcePlace dialog{std::string(text_of(Message::sources_caption)), {}, {}};
        for (std::size_t row = 0; row < rows_.size(); ++row) {
            dialog.section_names[row] = std::string(categories[row].label);
            auto& values = dialog.values[row];
            // Only the field of the row's kind: the other was not checked.
            values[std::string(source_key)] = std::string(source_kind_name(rows_[row].kind));
            if (rows_[row].kind == SourceKind::folder) {
                values[std::string(folder_key)] = rows_[row].folder;
            }
            if (rows_[row].kind == SourceKind::wallhaven) {
                values[std::string(query_key)] = rows_[row].query;
            }
        }
        std::vector<SourcePlace> places{dialog};
        try {
            for (SourcePlace& place : context_.store.read_sources()) places.push_back(place);
        } catch (const std::exception&) {
            // Told at start-up; the rows alone then.
        }
        ResolvedHosts named{hosts, {}, {}};
        return resolve_sources(places, named).sources;
    }

    void test() {
        // Raised before anything else, so results of the previous round that are already in the
        // queue no longer match and are dropped.
        ++round_;
        const Hosts hosts = read_hosts();
        const std::vector<RowProblem> problems = check_rows();
        // A refused host becomes an empty name here. The rows that need it are caught below by
        // testing hosts.names, before a check is made for them.
        const ServiceHostNames names{hosts.names[0].value_or(""), hosts.names[1].value_or(""),
                                     hosts.names[2].value_or("")};
        const CategorySources sources = chosen_sources(names);
        std::vector<CheckRounds::Check> checks;
        for (std::size_t row = 0; row < rows_.size(); ++row) {
            const int result_id = IDC_RESULT_FIRST + static_cast<int>(row);
            const auto problem = std::find_if(problems.begin(), problems.end(),
                                              [&](const RowProblem& p) { return p.row == row; });
            if (problem != problems.end()) {
                set_text(dialog_, result_id, "✗ " + problem->text);
                continue;
            }
            const auto host = static_cast<std::size_t>(categories[row].host);
            // A bad host matters just to the rows that draw on it: with the second host refused, a
            // folder row or a service row on the first host is still tested.
            if (rows_[row].kind == SourceKind::service && !hosts.names[host]) {
                set_text(dialog_, result_id,
                         "✗ " + std::string(host_names[host]) + " " +
                             std::string(text_of(Message::services_value_refused)) +
                             hosts.reasons[host]);
                continue;
            }
            set_text(dialog_, result_id, std::string(text_of(Message::services_testing)));
            // Off the window's thread: a check may take up to its time limit.
            checks.push_back(
                [mailbox = mailbox_, round = round_, row, source = sources[row], names,
                 context = context_.source_context](const std::atomic<bool>& cancelled) {
                    HttpLimits limits = check_limits();
                    // Points at the flag handed in by the runner, so cancelling the round reaches
                    // a request already under way.
                    limits.cancel = &cancelled;
                    // Runs without the lock, since it may take long; holding it would block the
                    // window's thread in WM_DESTROY.
                    auto result = std::make_unique<CheckResult>(CheckResult{
                        round, row, check_source(categories[row], source, names, context, limits)});
                    std::lock_guard lock(mailbox->mutex);
                    if (mailbox->dialog && PostMessageW(mailbox->dialog, check_done, 0,
                                                        reinterpret_cast<LPARAM>(result.get()))) {
                        // Ownership has passed to the queued message. If the dialog is gone or
                        // posting fails, the pointer keeps the result and frees it here.
                        result.release();
                    }
                });
        }
        // The round before is cancelled: its results would be dropped anyway.
        context_.checks.start_round(std::move(checks));
    }

    bool save() {
        // Fields left empty stay unset in this, so the store is told that the default applies and
        // not given the default's present name.
        HostFields hosts;
        for (std::size_t i = 0; i < host_fields.size(); ++i) {
            const std::string value = to_utf8_lenient(item_text(dialog_, host_fields[i]));
            // Empty: the default.
            if (trimmed(value).empty()) continue;
            try {
                hosts[i] = parse_host_value(value, service_hosts[i]);
            } catch (const HostValueError& error) {
                show_message(dialog_,
                             std::string(host_names[i]) + "（" + host_categories(service_hosts[i]) +
                                 "）的“" + value + "”" +
                                 std::string(text_of(Message::services_value_invalid)) +
                                 error.what() + "。",
                             MB_ICONWARNING);
                select_field(host_fields[i]);
                return false;
            }
        }
        // The checks of hosts, rows and storage folder all come before the first write, so a
        // refused value leaves the store untouched. Just the first problem is told, and its field
        // is selected.
        if (const std::vector<RowProblem> problems = check_rows(); !problems.empty()) {
            show_message(dialog_, problems.front().text, MB_ICONWARNING);
            select_field(IDC_FIELD_FIRST + static_cast<int>(problems.front().row));
            return false;
        }
        // Empty: the usual folder.
        std::optional<std::string> folder;
        const std::string typed = to_utf8_lenient(item_text(dialog_, IDC_STORAGE_FOLDER));
        if (!trimmed(typed).empty()) {
            try {
                folder = checked_storage_folder(typed);
            } catch (const SourceValueError& error) {
                show_message(dialog_,
                             std::string(text_of(Message::storage_refused)) + "“" +
                                 std::string(trimmed(typed)) + "”" + error.what() + "。",
                             MB_ICONWARNING);
                select_field(IDC_STORAGE_FOLDER);
                return false;
            }
        }
        try {
            // Both are optional, with no value for the usual folder. Unset against unset writes
            // nothing; going from "D:\\Pictures" to an empty field writes the unset value.
            // stored_folder_ is not updated, so a second attempt after a failure below writes it
            // again.
            if (folder != stored_folder_) context_.store.keep_picture_folder(folder);
            // On the first start, that the dialog has been shown goes into
            // the same write.
            context_.store.save(hosts, rows_, context_.first_start);
            // The switcher still has the old choice here, which is what makes the comparison work;
            // it gets the new one after the writes have succeeded.
            if (metered_downloads() != context_.switcher.metered_downloads()) {
                context_.store.keep_metered_downloads(metered_downloads());
            }
        } catch (const std::exception& error) {
            // An exception's own text is for developers: only a reason in
            // the user's words is told.
            const std::string reason = user_reason(error);
            show_message(
                dialog_,
                std::string(text_of(Message::services_save_failed)) + " " + context_.store.place() +
                    "。" +
                    (reason.empty() ? "" : "\n\n" + std::string(text_of(Message::reason)) + reason),
                MB_ICONERROR);
            return false;
        }
        // The switching keeps its folder until the program starts again.
        if (folder != stored_folder_) {
            show_message(dialog_,
                         std::string(text_of(Message::storage_next_start)) +
                             folder.value_or(std::string(usual_picture_folder)) + "。",
                         MB_ICONINFORMATION);
        }
        // Saved: in force at once, whatever the read-back below finds.
        context_.switcher.set_metered_downloads(metered_downloads());
        // In force as the next start reads them. Settings that cannot be
        // read back leave those in force as they were, and say so.
        try {
            // Assigned just when reading succeeds, so an exception leaves the previous settings
            // whole. The warning then still returns true, as the values are stored and the dialog
            // can close.
            context_.in_force = read_picture_settings(context_.store);
        } catch (const std::exception& error) {
            show_message(dialog_,
                         settings_read_failure(context_.store, error) + "\n\n" +
                             std::string(text_of(Message::sources_saved_not_read)),
                         MB_ICONWARNING);
            return true;
        }
        // The table and the sources come from the settings read back, not from the rows, so the
        // switcher gets what a restart would give it.
        context_.switcher.set_url_list(make_category_table(context_.in_force.hosts.hosts));
        context_.switcher.set_sources(context_.in_force.sources.sources);
        // What the dialog does not show (a search's categories, an address)
        // may still be refused.
        std::string problems;
        for (const std::string& problem : context_.in_force.problems()) {
            problems += (problems.empty() ? "" : "\n\n") + problem;
        }
        if (!problems.empty()) {
            show_message(dialog_,
                         std::string(text_of(Message::sources_settings_wrong)) + "\n\n" + problems,
                         MB_ICONWARNING);
        }
        return true;
    }

    bool metered_downloads() const {
        // Reads the box as it stands now, which may differ from both the store and the switcher
        // until save() has run.
        return SendDlgItemMessageW(dialog_, IDC_METERED_DOWNLOADS, BM_GETCHECK, 0, 0) ==
               BST_CHECKED;
    }

    void select_field(int id) {
        SetFocus(GetDlgItem(dialog_, id));
        // From 0 to -1 selects the whole text, so typing replaces the refused value.
        SendDlgItemMessageW(dialog_, id, EM_SETSEL, 0, -1);
    }

    void close(INT_PTR result) {
        // Saved or cancelled, it does not open by itself again ("保存" noted
        // it already, with the rest).
        try {
            // A failed write must not keep the dialog from closing, so the exception ends here and
            // EndDialog is still reached.
            if (context_.first_start && result != IDOK) context_.store.remember_first_start();
        } catch (const std::exception&) {
            // Then it opens again next time; nothing else depends on it.
        }
        EndDialog(dialog_, result);
    }

    void forget_checks() {
        // A check either posted before this lock was taken, and its result is removed below, or it
        // gets the lock afterwards and finds no dialog. Either way one side frees the result.
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->dialog = nullptr;
        // Results posted but not yet read.
        MSG message;
        // The system would discard these messages along with the window, but not the results they
        // point to.
        while (PeekMessageW(&message, dialog_, check_done, check_done, PM_REMOVE)) {
            delete reinterpret_cast<CheckResult*>(message.lParam);
        }
    }

    SourceDialogContext& context_;
    HWND dialog_ = nullptr;
    SourceChoices rows_{};
    // "图片保存到" as the settings had it when the dialog opened.
    std::optional<std::string> stored_folder_;
    // Shared with the checks, which may outlive this object; a plain member would leave them with
    // a dangling lock.
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    // Used on the window's thread alone; the checks carry copies, so it needs no lock.
    unsigned round_ = 0;
};

}  // namespace

// DialogBoxParamW returns after the dialog has ended, so the object can live on the stack while
// the window keeps its address. The answer -1 means that the dialog could not be made, and the
// error code is read before another call can change it.
void show_source_dialog(HINSTANCE instance, HWND owner, SourceDialogContext& context) {
    SourceDialog dialog(context);
    if (DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_SOURCES), owner, &SourceDialog::procedure,
                        reinterpret_cast<LPARAM>(&dialog)) == -1) {
        throw_last_error(Message::open_services_dialog);
    }
}

}  // namespace wallpaper
