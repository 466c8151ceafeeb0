// The window's choices kept for the next start, written into a real settings
// file on a thread of their own: the window's thread never waits for the
// disk, a typed interval is written once it settles, and a failed write is
// told.
#include "switcher/settings/kept_choice_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/picture_files.h"
#include "support/temp_dir.h"
#include "support/test_support.h"
#include "switcher/settings/ini_file.h"

namespace wallpaper {
namespace {

using namespace std::chrono_literals;

// The steps the program takes, into the INI at `path`, counting the writes.
struct IniSteps {
    explicit IniSteps(std::string file) : path(std::move(file)) {}

    std::string path;
    std::atomic<int> writes{0};
    std::mutex mutex;
    std::vector<KeptChoice> failures;

    KeptChoiceWriter::Steps steps() {
        return {[this](int number) { put("category", std::to_string(number)); },
                [this](const std::string& text) { put("interval", text); },
                [this](KeptChoice choice, std::exception_ptr why) {
                    EXPECT_NE(why, nullptr);
                    std::lock_guard lock(mutex);
                    failures.push_back(choice);
                }};
    }
    void put(const char* key, const std::string& value) {
        IniFile file = IniFile::read(path);
        file.set("switcher", key, value);
        file.write();
        ++writes;
    }
    std::optional<std::string> value(const char* key) const {
        return IniFile::read(path).value("switcher", key);
    }
    std::vector<KeptChoice> failed() {
        std::lock_guard lock(mutex);
        return failures;
    }
};

class KeptChoices : public ::testing::Test {
protected:
    testing::TempDir dir_;
    IniSteps ini_{(dir_.path() / "wallpaper-switcher.ini").string()};
};

// What the user types, key by key, and what the file holds once it settled.
TEST_F(KeptChoices, ATypedIntervalIsWrittenOnceAsItStands) {
    struct Case {
        const char* name;
        std::vector<std::string> typed;
        std::optional<std::string> kept;
        int writes;
    };
    const Case cases[] = {
        {"typed key by key", {"1", "15"}, "15", 1},
        {"cleared, then typed", {"", "2", "2.", "2.5"}, "2.5", 1},
        {"typed back to what is kept", {"1", "0.1"}, std::nullopt, 0},
        {"no interval", {"abc", "-3"}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(ini_.path);
        ini_.writes = 0;
        // Long enough that only flush() writes: the keys come together.
        KeptChoiceWriter writer(ini_.steps(), "0.1", 1h);
        for (const std::string& text : c.typed) writer.keep_interval(text);
        EXPECT_TRUE(writer.flush(60s)) << c.name;
        EXPECT_EQ(ini_.value("interval"), c.kept) << c.name;
        EXPECT_EQ(ini_.writes, c.writes) << c.name;
    }
}

// Typed after "停止切换" (no cycle reads it any more): written once it settles.
TEST_F(KeptChoices, AnIntervalIsWrittenWithoutACycleOrAFlush) {
    KeptChoiceWriter writer(ini_.steps(), "0.1", 50ms);
    writer.keep_interval("15");
    EXPECT_TRUE(testing::eventually([&] { return ini_.value("interval") == "15"; }, 30s));
}

// The program ends (or the session does) before the interval settled.
TEST_F(KeptChoices, WhatWaitsIsWrittenAtTheEnd) {
    {
        KeptChoiceWriter writer(ini_.steps(), "0.1", 1h);
        writer.keep_interval("30");
        writer.keep_category(4);
    }
    EXPECT_EQ(ini_.value("interval"), "30");
    EXPECT_EQ(ini_.value("category"), "4");
}

// The disk is slow (a write stands still until the test lets it go): the
// window's thread goes on, and the last choice made meanwhile wins.
TEST_F(KeptChoices, TheCallerNeverWaitsForTheDisk) {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool go = false;
    KeptChoiceWriter::Steps steps = ini_.steps();
    steps.keep_category = [&, put = steps.keep_category](int number) {
        {
            std::unique_lock lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
        }
        put(number);
    };
    KeptChoiceWriter writer(steps, "0.1", 1h);
    writer.keep_category(2);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return held; }));
    }
    // The first write stands still; these return at once all the same.
    for (int number : {3, 4, 5}) writer.keep_category(number);
    EXPECT_FALSE(writer.flush(10ms));
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    EXPECT_TRUE(writer.flush(60s));
    EXPECT_EQ(ini_.value("category"), "5");
    EXPECT_EQ(ini_.writes, 2);
}

// The settings cannot be written (their folder is a file): told once per
// choice, not at every click, and again after a write that worked.
TEST_F(KeptChoices, AFailedWriteIsToldOnce) {
    testing::write_bytes(dir_.path() / "not-a-folder", "x");
    ini_.path = (dir_.path() / "not-a-folder" / "wallpaper-switcher.ini").string();
    KeptChoiceWriter writer(ini_.steps(), "0.1", 1h);
    for (int number : {2, 3}) {
        writer.keep_category(number);
        ASSERT_TRUE(writer.flush(60s));
    }
    writer.keep_interval("20");
    ASSERT_TRUE(writer.flush(60s));
    EXPECT_EQ(ini_.failed(), (std::vector{KeptChoice::category, KeptChoice::interval}));

    // Written again where it can be: the next failure is told anew.
    const std::string bad = ini_.path;
    ini_.path = (dir_.path() / "wallpaper-switcher.ini").string();
    writer.keep_category(4);
    ASSERT_TRUE(writer.flush(60s));
    EXPECT_EQ(ini_.value("category"), "4");
    ini_.path = bad;
    writer.keep_category(5);
    ASSERT_TRUE(writer.flush(60s));
    EXPECT_EQ(ini_.failed(),
              (std::vector{KeptChoice::category, KeptChoice::interval, KeptChoice::category}));
}

}  // namespace
}  // namespace wallpaper
