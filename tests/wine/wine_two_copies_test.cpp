// Two copies of the Windows build on one folder, the image file held open by
// someone else, and the start-up sweep of part files, under Wine. Run by run_under_wine.sh
// (loopback server, drive D: mapped to a temporary folder); switching_copy.exe lies beside this
// program.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win_text.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "tests/support/test_picture.h"
#include "tests/wine/wine_test_support.h"

namespace wallpaper {
namespace {

using testing::folder_entries;
using testing::http_host;
using testing::read_file;

namespace fs = std::filesystem;
using KernelHandle = UniqueHandle<HANDLE, &CloseHandle>;

// The child program is looked for in this test's own folder, so the working directory plays no
// part.
std::wstring copy_program() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(std::wstring(path, length)).parent_path() / L"switching_copy.exe";
}

// Deletes the whole tree at `path` before making it again, parents included. The tests compare
// complete folder listings, so nothing from an earlier run may remain.
fs::path fresh_folder(const wchar_t* path) {
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

// A copy of switching_copy.exe; ended if still running when this goes.
class Copy {
public:
    // Starts the program at once and throws if that fails. With `input` given, the child reads it
    // as standard input; that handle must be inheritable.
    explicit Copy(const std::wstring& arguments, HANDLE input = nullptr) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (input) {
            // This flag replaces all three standard handles together, so output and error are
            // passed on as well.
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = input;
            startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
            startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        }
        PROCESS_INFORMATION info{};
        // CreateProcessW may write to the command line, hence a mutable string. The quotes keep a
        // program path with spaces in one piece.
        std::wstring command = L"\"" + copy_program() + L"\" " + arguments;
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, input != nullptr, 0, nullptr,
                            nullptr, &startup, &info)) {
            throw std::runtime_error("cannot start " + to_utf8(command) + ": " +
                                     system_error_text(GetLastError()));
        }
        // Closing the thread handle does not end the thread. The process handle stays open, for
        // the exit code and so that the system cannot give the id to another process.
        CloseHandle(info.hThread);
        process_.reset(info.hProcess);
        id_ = info.dwProcessId;
    }
    // A wait of 0 ms only asks whether the process still runs. Termination is asynchronous, so the
    // second wait gives it up to five seconds to be gone.
    ~Copy() {
        if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.get(), 1);
            WaitForSingleObject(process_.get(), 5000);
        }
    }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    std::uint32_t id() const { return id_; }

    // The exit code, or -1 when the copy is still running after `timeout_ms`.
    long wait(DWORD timeout_ms) {
        if (WaitForSingleObject(process_.get(), timeout_ms) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_.get(), &code);
        return static_cast<long>(code);
    }

private:
    KernelHandle process_;
    std::uint32_t id_ = 0;
};

// Unset gives 100 cycles. Text that is no number reads as 0 and is raised to 1, while "250" gives
// 250.
int two_copies_cycles() {
    const char* text = std::getenv("WALLPAPER_TWO_COPIES_CYCLES");
    return text ? std::max(1, std::atoi(text)) : 100;
}

TEST(WineTwoCopies, ShareOneFolderAndNeverApplyATornPicture) {
    const fs::path folder = fresh_folder(L"D:\\two-copies\\壁纸");
    const std::wstring arguments = to_utf16(http_host()) + L" \"" + folder.wstring() + L"\" " +
                                   std::to_wstring(two_copies_cycles());
    Copy first(arguments);
    // Started before the first wait, so that both copies work on the folder at the same time.
    Copy second(arguments);
    // Each prints what it saw; a torn picture makes it exit with 1.
    EXPECT_EQ(first.wait(300'000), 0);
    EXPECT_EQ(second.wait(300'000), 0);
    // The exact listing also proves that neither copy left a part file behind.
    EXPECT_EQ(folder_entries(folder), std::vector<std::wstring>{L"img.jpg"});
    EXPECT_TRUE(testing::is_served_picture(read_file(folder / L"img.jpg"), "/api/yingshi/img.php"));
}

// The image file held open by someone else (the desktop, the other copy, a
// virus scanner) while a picture is to replace it.
class Hold {
public:
    // Sharing for reading only: others can still read the file, but cannot write, delete or
    // replace it until the handle closes.
    explicit Hold(const fs::path& file)
        : file_(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {
        if (file_.get() == INVALID_HANDLE_VALUE) {
            // A failed open gives INVALID_HANDLE_VALUE, which is not null. It is let go first
            // because `file_` is destroyed when the constructor throws.
            file_.release();
            throw std::runtime_error("cannot open " + to_utf8(file.wstring()));
        }
    }
    void release() { file_.reset(); }

private:
    KernelHandle file_;
};

// All three sources point at the loopback server, and the empty callback leaves the desktop alone.
SwitcherSettings hold_settings(const fs::path& folder) {
    SwitcherSettings settings;
    settings.url_list = make_category_table(http_host(), http_host(), http_host());
    settings.path = to_utf8(folder.wstring());
    settings.set_wallpaper = [](const std::string&) {};
    return settings;
}

TEST(WineImageFile, ABriefHoldDelaysTheMoveOnly) {
    const fs::path folder = fresh_folder(L"D:\\hold\\壁纸");
    WallpaperSwitcher switcher(hold_settings(folder));
    switcher.change_type();  // category 1
    switcher.change_next();
    const std::string before = read_file(folder / L"img.jpg");

    Hold hold(folder / L"img.jpg");
    // The hold ends on a second thread while this one is inside change_next(), which has to
    // outlast the 150 ms. The join comes before `hold` goes out of scope.
    std::thread release([&] {
        Sleep(150);
        hold.release();
    });
    EXPECT_NO_THROW(switcher.change_next());
    release.join();
    const std::string after = read_file(folder / L"img.jpg");
    EXPECT_NE(after, before);
    EXPECT_TRUE(testing::is_served_picture(after, "/api/yingshi/img.php"));
    EXPECT_EQ(folder_entries(folder), std::vector<std::wstring>{L"img.jpg"});
}

// Here the hold cannot end during the step, since the same thread releases it afterwards. The step
// must throw, keep the old bytes and clear away its own part file.
TEST(WineImageFile, AHoldThatLastsFailsTheStepAndKeepsThePicture) {
    const fs::path folder = fresh_folder(L"D:\\hold\\壁纸");
    WallpaperSwitcher switcher(hold_settings(folder));
    switcher.change_type();
    switcher.change_next();
    const std::string before = read_file(folder / L"img.jpg");

    Hold hold(folder / L"img.jpg");
    EXPECT_THROW(switcher.change_next(), FileError);
    hold.release();
    EXPECT_EQ(read_file(folder / L"img.jpg"), before);
    EXPECT_EQ(folder_entries(folder), std::vector<std::wstring>{L"img.jpg"});
}

void write_aged(const fs::path& path, int minutes) {
    // The temporary stream closes at the end of this statement; the next open shares nothing and
    // would fail if it were still open.
    std::ofstream(path, std::ios::binary) << "part";
    KernelHandle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER time{};
    time.LowPart = now.dwLowDateTime;
    time.HighPart = now.dwHighDateTime;
    // File times count units of 100 ns, so 11 minutes are 11 * 60 * 10,000,000 = 6,600,000,000.
    // That exceeds 32 bits, hence the cast before multiplying.
    time.QuadPart -= static_cast<ULONGLONG>(minutes) * 60 * 10'000'000;
    const FILETIME then{time.LowPart, time.HighPart};
    // Only the last-write time moves back; the null arguments leave the creation and access times
    // alone.
    ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &then));
}

TEST(WinePartFileSweep, RemovesWhatNoRunningCopyIsWriting) {
    // Stays in scope for the whole test: its open process handle keeps the ended id from being
    // reused by a running process.
    Copy ended(L"");  // no arguments: ends at once
    ASSERT_EQ(ended.wait(30'000), 2);

    // A copy that runs until its input closes.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    KernelHandle input(read_end);
    KernelHandle hold(write_end);
    // CreatePipe made both ends inheritable. The write end must lose that before the child starts,
    // or the child would hold its own input open and never see it close.
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    Copy living(L"--wait-for-input", input.get());

    const std::wstring self = std::to_wstring(GetCurrentProcessId());
    const std::wstring gone = std::to_wstring(ended.id());
    const std::wstring alive = std::to_wstring(living.id());
    struct Case {
        std::wstring name;
        int age_minutes;
        bool kept;
    };
    // An ended copy's or this process's own id means removal at age 0. A living copy's file stays
    // at 0 minutes but goes at 11, and so does one without an id. A malformed id or an unrelated
    // name is kept even at 30 minutes.
    const Case cases[] = {
        {L"img.jpg." + gone + L".cycle.part", 0, false},
        {L"img.jpg." + self + L".next.part", 0, false},
        {L"img.jpg." + alive + L".cycle.part", 0, true},
        {L"img.jpg." + alive + L".next.part", 11, false},
        {L"img.jpg.cycle.part", 0, true},
        {L"img.jpg.next.part", 11, false},
        {L"img.jpg.x" + gone + L".cycle.part", 30, true},
        {L"notes.txt", 30, true},
    };
    const fs::path folder = fresh_folder(L"D:\\sweep\\壁纸");
    for (const Case& c : cases) write_aged(folder / c.name, c.age_minutes);
    std::ofstream(folder / L"img.jpg", std::ios::binary) << "picture";

    SwitcherSettings settings;
    settings.path = to_utf8(folder.wstring());
    settings.set_wallpaper = [](const std::string&) {};
    // Constructing the switcher is what runs the sweep, so the files must exist by now. No step
    // follows, and no picture source is set.
    WallpaperSwitcher switcher(std::move(settings));
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(folder / c.name), c.kept)
            << to_utf8(c.name) << ", " << c.age_minutes << " minutes old";
    }
    EXPECT_EQ(read_file(folder / L"img.jpg"), "picture");

    // This was the only write end, so closing it ends the child's input.
    hold.reset();  // the living copy ends
    EXPECT_EQ(living.wait(30'000), 0);
}

}  // namespace
}  // namespace wallpaper
