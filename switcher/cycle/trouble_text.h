#pragma once

#include <exception>
#include <string>

// Why the automatic switching brings no new picture, in the words of its
// Chinese user: a few words for the category label, the whole for its
// tooltip. Used by both windows.
namespace wallpaper {

struct TroubleText {
    std::string brief;  // "连不上服务器"
    std::string full;   // the whole reason
};

// The words for `why` (what a cycle threw, or what a downloaded picture stood
// in for); `showing_cached`: the cycle showed a downloaded picture instead.
TroubleText trouble_text(std::exception_ptr why, bool showing_cached);

// The label's text while the switching is in trouble: "随机：连不上服务器".
std::string trouble_label(const std::string& category, const TroubleText& text);

}  // namespace wallpaper
