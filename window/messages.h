#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// Everything the program says to its user in its own words, in one table, so
// that the texts read as one voice and a test can go through all of them.
// UTF-8; the window code converts at the system call. Free of Win32, so the
// table and the composed texts are checked on every build.
namespace wallpaper {

enum class Message : std::size_t {
    // The caption of the program's error boxes.
    error_caption,
    // The notice when the window closes, and its title: texts the window has
    // always shown, kept word for word (ASCII "!" included).
    closing_notice,
    closing_notice_caption,
    // The storage folder cannot be made: the folder's path follows.
    folder_failed,
    folder_needs_drive,
    // Before the system's own description of a failure.
    reason,
    // The first line of the box when the window cannot go on.
    program_ends,
    // What failed, shown on the line after `program_ends`.
    register_window_class,
    create_window,
    create_control,
    make_translucent,
    create_font,
    read_system_font,
    measure_font,
    measure_caption,
    measure_label,
    compute_window_size,
    read_window_messages,
    identify_user,
    check_running,
    create_handover_window,
    // A copy runs already in this session and does not take over the start.
    already_running,
    // Anything else; the exception's own text may follow.
    unexpected,
    // The picture services: their dialog, and the settings read at start-up.
    services_first_start,
    services_stored_in,
    services_testing,
    services_value_refused,
    services_value_invalid,
    services_save_failed,
    services_dialog_failed,
    open_services_dialog,
    services_settings_wrong,
    services_read_failed,
    services_defaults_used,
    program_folder_unknown,
    settings_file_too_large,
    // The picture sources: their dialog, and the settings read at start-up.
    sources_caption,
    sources_intro,
    sources_settings_wrong,
    sources_folder_needed,
    sources_service_note,
    sources_bing_note,
    sources_query_cue,
    sources_folder_cue,
    sources_browse_caption,
    sources_stored_refused,
    sources_mend_hint,
    sources_saved_not_read,
    storage_cue,
    storage_browse_caption,
    storage_refused,
    storage_next_start,
    // The system menu's "图片出处" and what it can fail at.
    origin_caption,
    origin_open_failed,
    // The control window's right-click menu (and the end of its system menu).
    menu_previous,
    menu_keep,
    menu_refuse,
    menu_history,
    menu_open_folder,
    menu_guide,
    menu_quit,
    // The label's tooltip: what the right button opens.
    menu_hint,
    // "收藏这张" the first time: where the copy went (its path follows).
    kept_where,
    kept_later,
    // Before the reason when an item of the menu did not work.
    menu_failed,
    // A folder or the guide page could not be opened: the path follows.
    open_failed,
    guide_missing,
    // "--quit" with no copy running.
    not_running,
    // The category or the interval could not be kept for the next start.
    category_not_kept,
    interval_not_kept,
    // A mutex of the program's name for this user that another account made.
    instance_name_taken,
    // Start-up steps outside the window: reading the settings, preparing the
    // switching.
    read_settings,
    prepare_switching,
    // The category label while the next-picture button works, and before
    // the reason when it gave up.
    next_busy,
    next_failed,
    // Reasons in the user's words for what the program's own steps threw.
    reason_out_of_memory,
    reason_not_a_picture,
    reason_http_status,
    reason_file_failed,
    reason_unknown,
    count,
};

struct MessageText {
    Message id;
    std::string_view text;
    // Fixed wording the program has always shown; the style rules for our
    // own sentences do not apply to it.
    bool fixed = false;
};

inline constexpr std::array<MessageText, static_cast<std::size_t>(Message::count)> message_table{{
    {Message::error_caption, "壁纸切换"},
    {Message::closing_notice, "只关闭了界面! 图片还在切换! 请进入任务管理器结束进程", true},
    {Message::closing_notice_caption, "by Vemrak", true},
    {Message::folder_failed, "无法创建保存图片的文件夹"},
    {Message::folder_needs_drive, "壁纸切换需要一个可以写入的 D 盘，程序将退出。"},
    {Message::reason, "原因："},
    {Message::program_ends, "壁纸切换出错，程序将退出。"},
    {Message::register_window_class, "无法注册窗口类。"},
    {Message::create_window, "无法创建窗口。"},
    {Message::create_control, "无法创建窗口里的按钮或输入框。"},
    {Message::make_translucent, "无法把窗口设为半透明。"},
    {Message::create_font, "无法创建窗口的字体。"},
    {Message::read_system_font, "无法读取系统的字体设置。"},
    {Message::measure_font, "无法测量字体的大小。"},
    {Message::measure_caption, "无法测量按钮文字的宽度。"},
    {Message::measure_label, "无法测量类别文字的宽度。"},
    {Message::compute_window_size, "无法计算窗口的大小。"},
    {Message::read_window_messages, "窗口无法接收消息。"},
    {Message::identify_user, "无法确定当前登录的用户。"},
    {Message::check_running, "无法确认壁纸切换是否已经在运行。"},
    {Message::create_handover_window, "无法准备接收再次启动的请求。"},
    {Message::already_running,
     "壁纸切换已经在运行，但没有回应。请在任务管理器中结束它，再启动本程序。"},
    {Message::unexpected, "发生了意外的错误。"},
    // After the categories that have no service yet.
    {Message::services_first_start,
     "还没有图片服务，这些类别现在换不了壁纸。请在下面填上你的图片服务，再点“保存”"
     "（怎样在家里的电脑或 NAS 上运行一个：见使用说明中的“自建图片服务”一节；使用说明在开始菜单的"
     "“壁纸切换 使用说明”里，便携版在程序文件夹里）。"
     "以后可从窗口的系统菜单（标题栏图标或 Alt+空格）再打开这里。"},
    // Before where the settings are kept.
    {Message::services_stored_in, "设置保存在："},
    {Message::services_testing, "正在测试……"},
    // After a service's name or a row's field, before the reason.
    {Message::services_value_refused, "填写有误："},
    // After the value, before the reason.
    {Message::services_value_invalid, "无效："},
    // Before where the settings could not be written.
    {Message::services_save_failed, "无法保存到"},
    {Message::services_dialog_failed, "出错了："},
    {Message::open_services_dialog, "无法打开“图片来源”对话框。"},
    {Message::services_settings_wrong, "图片服务的设置有误："},
    // Before where the settings could not be read.
    {Message::services_read_failed, "无法读取"},
    {Message::services_defaults_used, "所有类别使用默认的图片服务。"},
    {Message::program_folder_unknown, "无法确定本程序所在的文件夹。"},
    {Message::settings_file_too_large, "设置文件超过 1 MB，不是正常的设置文件，没有读取。"},
    {Message::sources_caption, "图片来源"},
    {Message::sources_intro,
     "每个类别可以选自己的图片来源。“测试”向每个类别要一张图片，不保存也不换壁纸；"
     "“保存”后，下一张图片就来自新的来源。"},
    {Message::sources_settings_wrong, "图片来源的设置有误："},
    {Message::sources_folder_needed, "选了本地文件夹，请填上文件夹的路径，或点“浏览…”选一个。"},
    // Before the service's name and host ("服务 B：picsum.photos").
    {Message::sources_service_note, "用下面的"},
    // Before the address the pictures come from.
    {Message::sources_bing_note, "每天一张，来自"},
    {Message::sources_query_cue, "搜索词（用英文），留空就不限"},
    {Message::sources_folder_cue, "文件夹的路径，例如 D:\\图片\\风景"},
    {Message::sources_browse_caption, "选择放图片的文件夹"},
    // Before a refused value's key and text, in a row of the dialog.
    {Message::sources_stored_refused, "已保存的设置不能用："},
    {Message::sources_mend_hint, "改正后点“保存”。"},
    // After the place that could not be read back.
    {Message::sources_saved_not_read, "设置已经保存，但读回时出错；这次运行仍使用原来的设置。"},
    {Message::storage_cue, "留空就用 D:\\壁纸（不能用时改用“图片”文件夹中的“壁纸”）"},
    {Message::storage_browse_caption, "选择保存图片的文件夹"},
    // Before the folder typed and the reason.
    {Message::storage_refused, "“图片保存到”不能用："},
    // Before the folder.
    {Message::storage_next_start, "从下次启动起，图片保存到："},
    {Message::origin_caption, "图片出处"},
    {Message::origin_open_failed, "无法打开图片的出处："},
    {Message::menu_previous, "上一张"},
    {Message::menu_keep, "收藏这张"},
    {Message::menu_refuse, "不要这张"},
    {Message::menu_history, "最近的壁纸"},
    {Message::menu_open_folder, "打开图片文件夹"},
    {Message::menu_guide, "使用说明"},
    {Message::menu_quit, "退出"},
    {Message::menu_hint,
     "右键单击窗口（或按 Shift+F10）还有：上一张、收藏这张、不要这张、最近的壁纸、退出等。"},
    {Message::kept_where, "这张图片已收藏到："},
    {Message::kept_later, "以后收藏的图片也放在这个文件夹里。"},
    {Message::menu_failed, "没有做成："},
    {Message::open_failed, "无法打开："},
    {Message::guide_missing, "找不到使用说明："},
    {Message::not_running, "壁纸切换没有在运行。"},
    {Message::category_not_kept, "没能记下刚选的类别，下次启动时仍是原来的类别。"},
    {Message::interval_not_kept, "没能记下刚填的间隔，下次启动时仍是原来的间隔。"},
    {Message::instance_name_taken,
     "另一个账户先占用了壁纸切换用来确认自己是否在运行的名称，程序无法安全地启动。"},
    {Message::read_settings, "无法读取设置。"},
    {Message::prepare_switching, "无法准备更换壁纸。"},
    {Message::next_busy, "正在换…"},
    {Message::next_failed, "没有换成："},
    {Message::reason_out_of_memory, "内存不足"},
    {Message::reason_not_a_picture, "收到的不是图片"},
    // Before the status number and "）".
    {Message::reason_http_status, "服务器没有给出图片（HTTP "},
    {Message::reason_file_failed, "文件操作失败"},
    {Message::reason_unknown, "原因不明"},
}};

// Each row sits at its own id, so a missing or misplaced row stops the build.
constexpr bool message_table_in_order() {
    for (std::size_t i = 0; i < message_table.size(); ++i) {
        if (static_cast<std::size_t>(message_table[i].id) != i || message_table[i].text.empty()) {
            return false;
        }
    }
    return true;
}
static_assert(message_table_in_order(), "message_table: one row per Message, in order");

constexpr std::string_view text_of(Message id) {
    return message_table[static_cast<std::size_t>(id)].text;
}

// The error box when the storage folder cannot be made. `reason` is the
// system's description, in the system's language; empty when there is none.
inline std::string folder_error_text(std::string_view folder, std::string_view reason) {
    std::string text(text_of(Message::folder_failed));
    text += ' ';
    text += folder;
    if (!reason.empty()) {
        text += "\n\n";
        text += text_of(Message::reason);
        text += reason;
    }
    text += "\n\n";
    text += text_of(Message::folder_needs_drive);
    return text;
}

// The error box when the window cannot go on: what failed, and on the next
// line the detail (the system's reason, or an exception's own text).
inline std::string failure_text(Message step, std::string_view detail) {
    std::string text(text_of(Message::program_ends));
    text += "\n\n";
    text += text_of(step);
    if (!detail.empty()) {
        text += '\n';
        text += text_of(Message::reason);
        text += detail;
    }
    return text;
}

}  // namespace wallpaper
