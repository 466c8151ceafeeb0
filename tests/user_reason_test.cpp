// Why a step failed, as the Windows program's boxes and its label tell it
// after "原因：" and "没有换成：": Chinese for every exception the program's
// own steps throw, and nothing for one whose text is a library's English.
#include "window/user_reason.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/support/chinese_text.h"

namespace wallpaper {
namespace {

using testing::faults_of;

struct ReasonCase {
    const char* what;
    std::exception_ptr thrown;
    std::string expected;
};

TEST(UserReason, EachOfTheProgramsFailuresIsToldInChinese) {
    const ReasonCase cases[] = {
        {"timeout",
         std::make_exception_ptr(
             HttpError("no complete answer within the total time limit", HttpFailure::timed_out)),
         "超时，服务器没有及时回应"},
        {"refused",
         std::make_exception_ptr(HttpError("connect: refused", HttpFailure::connection_refused)),
         "连接被拒绝（这个地址和端口上没有服务在运行）"},
        {"other transport failure", std::make_exception_ptr(HttpError("WinHttpSendRequest: 12030")),
         "连接失败"},
        {"error status", std::make_exception_ptr(HttpStatusError("HTTP 503 from server", 503, "")),
         "服务器没有给出图片（HTTP 503）"},
        {"not a picture", std::make_exception_ptr(NotAPictureError("body is text/html")),
         "收到的不是图片"},
        {"file step with the system's reason",
         std::make_exception_ptr(FileError("MoveFileExW D:\\壁纸\\img.jpg", "拒绝访问。")),
         "拒绝访问。"},
        {"file step without one", std::make_exception_ptr(FileError("write: short write")),
         "文件操作失败"},
        {"source", std::make_exception_ptr(SourceError("文件夹 D:\\图片 里没有图片")),
         "文件夹 D:\\图片 里没有图片"},
        {"out of memory", std::make_exception_ptr(std::bad_alloc()), "内存不足"},
    };
    for (const ReasonCase& c : cases) {
        const std::string reason = user_reason(c.thrown);
        EXPECT_EQ(reason, c.expected) << c.what;
        EXPECT_EQ(faults_of(reason), "") << c.what << ": " << reason;
    }
}

// A library's own text is for developers: it never follows "原因：".
TEST(UserReason, ALibrarysEnglishIsNotPassedOn) {
    for (const std::exception_ptr& thrown :
         {std::make_exception_ptr(std::runtime_error("basic_string::_M_create")),
          std::make_exception_ptr(
              std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
          std::make_exception_ptr(std::out_of_range("array::at: __n >= _Nm")),
          std::make_exception_ptr(42), std::exception_ptr()}) {
        EXPECT_EQ(user_reason(thrown), "");
    }
    const std::string box =
        failure_text(Message::read_settings,
                     user_reason(std::make_exception_ptr(std::runtime_error("bad conversion"))));
    EXPECT_EQ(box, "壁纸切换出错，程序将退出。\n\n无法读取设置。");
}

}  // namespace
}  // namespace wallpaper
