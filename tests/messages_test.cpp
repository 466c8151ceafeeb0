// The program's own messages, read as its Chinese user reads them: every row
// of the window's message table, and the error boxes composed from them.
#include "window/messages.h"

#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/support/chinese_text.h"
#include "window/user_reason.h"

namespace wallpaper {
namespace {

using testing::faults_of;

TEST(Messages, EveryOwnMessageIsChinese) {
    for (const MessageText& row : message_table) {
        if (row.fixed) continue;
        EXPECT_EQ(faults_of(row.text), "")
            << "message " << static_cast<std::size_t>(row.id) << ": " << row.text;
    }
}

TEST(Messages, TheCheckFindsWhatItLooksFor) {
    // The rule itself, on the kinds of text the table once held.
    EXPECT_NE(faults_of("creating the window failed: Access denied."), "");
    EXPECT_NE(faults_of("无法创建窗口: Access denied"), "");
    EXPECT_NE(faults_of("正在结束运行中的壁纸切换..."), "");
    EXPECT_NE(faults_of("无法创建窗口."), "");
    EXPECT_EQ(faults_of("无法创建保存图片的文件夹 D:\\壁纸"), "");
    EXPECT_EQ(faults_of("请检查 Windows 的 INI 文件。"), "");
    // What the user typed is quoted and left out of the check.
    EXPECT_EQ(testing::without_quoted("端口“abc”不是数字，“x”也不是"), "端口“”不是数字，“”也不是");
    EXPECT_EQ(faults_of(testing::without_quoted("端口“http”不是数字。")), "");
}

TEST(Messages, EveryFailureBoxReadsInChinese) {
    // Each step the window code can fail at, as its box shows it, with the
    // system's reason as Chinese Windows gives it.
    for (const MessageText& row : message_table) {
        if (row.fixed) continue;
        const std::string box = failure_text(row.id, "拒绝访问。");
        EXPECT_EQ(faults_of(box), "") << box;
        EXPECT_TRUE(box.starts_with("壁纸切换出错，程序将退出。\n\n")) << box;
    }
    EXPECT_EQ(failure_text(Message::create_window, "拒绝访问。"),
              "壁纸切换出错，程序将退出。\n\n无法创建窗口。\n原因：拒绝访问。");
    EXPECT_EQ(failure_text(Message::create_font, ""),
              "壁纸切换出错，程序将退出。\n\n无法创建窗口的字体。");
}

TEST(Messages, NoLibraryTextFollowsTheReasonMark) {
    // A box tells why in the user's words or not at all: an exception of the
    // library's (English, for developers) leaves the reason line out, and
    // running out of memory is told in Chinese. The whole box reads as
    // Chinese, the line after "原因：" included.
    struct Case {
        const char* what;
        std::exception_ptr thrown;
        std::string expected;
    };
    const Case cases[] = {
        {"out of memory", std::make_exception_ptr(std::bad_alloc()),
         "壁纸切换出错，程序将退出。\n\n发生了意外的错误。\n原因：内存不足"},
        {"a library's runtime_error",
         std::make_exception_ptr(std::runtime_error("basic_string::_M_create")),
         "壁纸切换出错，程序将退出。\n\n发生了意外的错误。"},
        {"a system_error",
         std::make_exception_ptr(
             std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
         "壁纸切换出错，程序将退出。\n\n发生了意外的错误。"},
    };
    for (const Case& c : cases) {
        const std::string box = failure_text(Message::unexpected, user_reason(c.thrown));
        EXPECT_EQ(box, c.expected) << c.what;
        EXPECT_EQ(faults_of(box), "") << c.what << ": " << box;
    }
}

TEST(Messages, FolderBoxNamesTheFolderAndWhatIsNeeded) {
    EXPECT_EQ(folder_error_text("D:\\壁纸", "系统找不到指定的路径。"),
              "无法创建保存图片的文件夹 D:\\壁纸\n\n原因：系统找不到指定的路径。\n\n"
              "壁纸切换需要一个可以写入的 D 盘，程序将退出。");
    EXPECT_EQ(folder_error_text("D:\\壁纸", ""),
              "无法创建保存图片的文件夹 D:\\壁纸\n\n壁纸切换需要一个可以写入的 D 盘，程序将退出。");
    EXPECT_EQ(faults_of(folder_error_text("D:\\壁纸", "拒绝访问。")), "");
}

}  // namespace
}  // namespace wallpaper
