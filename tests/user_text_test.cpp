// Text the user typed or pasted converts whatever it holds: an unpaired
// surrogate in the interval field once ended the program.
#include <gtest/gtest.h>

#include "platform/win_text.h"

namespace wallpaper {
namespace {

TEST(UserText, UnpairedSurrogatesBecomeReplacementCharacters) {
    const struct {
        std::wstring typed;
        std::wstring expected;
    } cases[] = {
        {L"0.5", L"0.5"},
        {std::wstring{L'1', static_cast<wchar_t>(0xD83D)}, std::wstring{L'1', L'\xFFFD'}},
        {std::wstring{static_cast<wchar_t>(0xDE00), L'2'}, std::wstring{L'\xFFFD', L'2'}},
        {std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)},
         std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}},
        {std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xD83D),
                      static_cast<wchar_t>(0xDE00)},
         std::wstring{L'\xFFFD', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}},
    };
    for (const auto& c : cases) EXPECT_EQ(repaired_utf16(c.typed), c.expected);
}

}  // namespace
}  // namespace wallpaper
