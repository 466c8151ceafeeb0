#pragma once

// The texts and fixed figures the Linux window shares with the Windows one.
namespace wallpaper {

inline constexpr const char* window_title = "壁纸切---by vemrak--->wallpaper-switcher";
inline constexpr const char* type_caption = " 换一类 ";
inline constexpr const char* next_caption = "下一张>>  频率(分)";
inline constexpr const char* stop_caption = "停止切换";
// The category label while " 下一张>> " works, and before why it failed.
inline constexpr const char* busy_text = "正在换…";
inline constexpr const char* failed_prefix = "没有换成：";
inline constexpr double opacity = 0.8;
// The window's outer corner, in screen pixels.
inline constexpr int window_corner_x = 1300, window_corner_y = 20;

inline constexpr const char* notice_title = "by Vemrak";
// The Windows notice word for word, but for its way out: Linux has no Task
// Manager, and the running copy ends itself when asked (the kernel's short
// process name would not match a plain "pkill wallpaper-switcher").
inline constexpr const char* notice_text =
    "只关闭了界面! 图片还在切换! 要结束它，请在终端运行 wallpaper-switcher --quit，"
    "或者在应用菜单里右键点“壁纸切换”，选“退出壁纸切换”";
inline constexpr const char* error_title = "壁纸切换";

}  // namespace wallpaper
