// The order of the two calls that keep the image file whole across a power
// cut: the part file's data is written through to the disk (FlushFileBuffers)
// before MoveFileExW puts the part file over the image file. Seen through the
// file steps' seam on the program's own road (change_next against the
// loopback server).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_steps_seam.h"
#include "platform/win_text.h"
#include "switcher/cycle/wallpaper_switcher.h"
#include "tests/wine/wine_test_support.h"

namespace wallpaper {
namespace {

namespace fs = std::filesystem;
using testing::control;
using testing::http_host;

// Which file a call worked on: the volume and the file's index, which a
// move keeps.
struct FileId {
    DWORD volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

struct Call {
    enum Kind { flush, move } kind;
    FileId file;             // the file flushed, or the file moved
    std::uint64_t size = 0;  // its size at the time of the call
    std::wstring to;         // where a move puts it
    bool succeeded = false;
};

std::vector<Call> calls;

bool describe(HANDLE file, Call& call) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    call.file = {info.dwVolumeSerialNumber,
                 (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    call.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

BOOL WINAPI recording_flush(HANDLE file) {
    Call call{Call::flush, {}, 0, {}, false};
    describe(file, call);
    call.succeeded = FlushFileBuffers(file) != 0;
    const DWORD error = GetLastError();
    calls.push_back(call);
    SetLastError(error);
    return call.succeeded;
}

BOOL WINAPI recording_move(LPCWSTR from, LPCWSTR to, DWORD flags) {
    Call call{Call::move, {}, 0, to, false};
    // Opened without any sharing taken away, as a virus scanner would: the
    // part file is closed by now, so this sees it as the move does.
    const HANDLE source = CreateFileW(from, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source != INVALID_HANDLE_VALUE) {
        describe(source, call);
        CloseHandle(source);
    }
    call.succeeded = MoveFileExW(from, to, flags) != 0;
    const DWORD error = GetLastError();
    calls.push_back(call);
    SetLastError(error);
    return call.succeeded;
}

// Puts the recording calls in the seam for the life of the object.
class RecordFileSteps {
public:
    RecordFileSteps() {
        calls.clear();
        file_steps_seam::flush_file = recording_flush;
        file_steps_seam::move_file = recording_move;
    }
    ~RecordFileSteps() {
        file_steps_seam::flush_file = FlushFileBuffers;
        file_steps_seam::move_file = MoveFileExW;
    }
    RecordFileSteps(const RecordFileSteps&) = delete;
    RecordFileSteps& operator=(const RecordFileSteps&) = delete;
};

TEST(WineFileSteps, ThePictureIsFlushedWholeBeforeItIsMovedOverTheImageFile) {
    control("fault?name=none");
    const fs::path folder = L"D:\\flush-order\\壁纸";
    fs::remove_all(folder);
    SwitcherSettings settings;
    settings.url_list = make_category_table(http_host(), http_host(), http_host());
    settings.path = to_utf8(folder.wstring());
    settings.set_wallpaper = [](const std::string&) {};
    WallpaperSwitcher switcher(std::move(settings));
    switcher.change_type();  // category 1, over HTTP
    const std::wstring image_file = to_utf16(switcher.filepath());

    RecordFileSteps record;
    switcher.change_next();
    const std::string picture = control("last");
    ASSERT_EQ(testing::read_file(image_file), picture);

    // The one move that put the picture in place.
    std::vector<std::size_t> moves;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].kind == Call::move && calls[i].succeeded) moves.push_back(i);
    }
    ASSERT_EQ(moves.size(), 1u) << "one move over the image file per picture";
    const Call& move = calls[moves[0]];
    EXPECT_EQ(move.to, image_file);
    ASSERT_NE(move.file, FileId{}) << "the moved file could not be looked at";
    EXPECT_EQ(move.size, picture.size());

    // Before it, a flush of that same file, holding the whole picture by then.
    bool flushed_whole = false;
    for (std::size_t i = 0; i < moves[0]; ++i) {
        const Call& call = calls[i];
        if (call.kind == Call::flush && call.succeeded && call.file == move.file &&
            call.size == picture.size()) {
            flushed_whole = true;
        }
    }
    EXPECT_TRUE(flushed_whole)
        << "the part file must be written through to the disk, whole, before it is moved "
           "over the image file";
}

}  // namespace
}  // namespace wallpaper
