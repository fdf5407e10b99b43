// The application as a user meets it: the real program, started on a private session bus
// (dbus-run-session) in a private mount namespace, with a stand-in file manager recording
// what it is asked to show.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/process.h"
#include "support/volume_watch.h"

namespace fs = std::filesystem;
using namespace testing_xar;

namespace {

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_FUSE();
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            if (std::getenv("PELTO_REQUIRE_FUSE")) FAIL() << "no session bus (dbus-run-session is missing)";
            GTEST_SKIP() << "no session bus (dbus-run-session is missing)";
        }
    }

    // An archive by bsdtar holding one file, answered by path.
    std::string archive(const std::string &name, const std::string &contents = "hello\n") {
        const fs::path tree = dir_.path() / ("tree-" + name);
        fs::create_directories(tree / "docs");
        std::ofstream(tree / "docs" / "readme.txt") << contents;
        const std::string path = (dir_.path() / name).string();
        EXPECT_EQ(run("bsdtar --format=xar -cf " + shellQuote(path) + " -C " + shellQuote(tree.string()) + " ."), 0);
        return path;
    }

    void startFileManager() {
        fileManagerLog_ = dir_.path() / "file-manager.log";
        fileManager_ = std::make_unique<Process>(std::vector<std::string>{FAKE_FILE_MANAGER, fileManagerLog_.string()},
                                                 dir_.path());
        ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(fileManagerLog_.string() + ".ready"); }, 20))
            << fileManager_->errors();
    }
    std::string shown() const { return fs::exists(fileManagerLog_) ? readFile(fileManagerLog_) : std::string(); }

    std::unique_ptr<Process> launch(const std::vector<std::string> &files,
                                    const std::map<std::string, std::string> &environment = {}) {
        std::vector<std::string> argv{PELTO_APP};
        argv.insert(argv.end(), files.begin(), files.end());
        return std::make_unique<Process>(argv, dir_.path(), environment);
    }

    static bool mounted(const std::string &volume) { return mountAt(volume).has_value(); }
    static bool waitMounted(const std::string &volume) {
        return runMainLoopUntil([&] { return mounted(volume); }, 20);
    }
    static bool waitGone(const std::string &volume) {
        return runMainLoopUntil([&] { return !mounted(volume) && !fs::exists(volume); }, 20);
    }
    // Waits until the text appears on the program's stderr.
    static bool waitLogged(Process &app, const std::string &text) {
        return runMainLoopUntil([&] { return app.errors().find(text) != std::string::npos; }, 20);
    }

    TempDir dir_;
    fs::path fileManagerLog_;
    std::unique_ptr<Process> fileManager_;
};

TEST_F(ApplicationTest, LaterLaunchesHandTheirArchivesToTheRunningOne) {
    startFileManager();
    const std::string a = archive("a.xar", "first\n"), b = archive("b.xar", "second\n");
    auto app = launch({a});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    auto later = launch({b});
    EXPECT_EQ(later->wait(), 0) << "the later launch stays behind: " << later->errors();
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << app->errors();
    EXPECT_EQ(readFile("/Volumes/pelto_a.xar/docs/readme.txt"), "first\n");
    EXPECT_EQ(readFile("/Volumes/pelto_b.xar/docs/readme.txt"), "second\n");

    // Both opens reached the running instance.
    const std::string log = app->errors();
    const std::string self = "pelto[" + std::to_string(app->pid()) + ":";
    EXPECT_EQ(count(log, self + std::to_string(app->pid()) + "] openFile " + a), 1u) << log;
    EXPECT_EQ(count(log, "] openFile " + b), 1u) << log;
    EXPECT_EQ(count(log, self), count(log, "] ")) << "every line is the running instance's: " << log;
    EXPECT_EQ(later->errors(), "");

    // Each volume shown once, selected in /Volumes.
    ASSERT_TRUE(runMainLoopUntil([&] { return count(shown(), "ShowItems") == 2; }, 20)) << shown();
    EXPECT_EQ(count(shown(), "ShowItems (['file:///Volumes/pelto_a.xar'], '')"), 1u) << shown();
    EXPECT_EQ(count(shown(), "ShowItems (['file:///Volumes/pelto_b.xar'], '')"), 1u) << shown();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0);
}

TEST_F(ApplicationTest, AThirdArchiveIsRefusedWhileTwoAreOpen) {
    startFileManager();
    const std::string a = archive("a.xar"), b = archive("b.xar"), c = archive("c.xar");
    auto app = launch({a, b});  // two files of one launch: two open requests
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << app->errors();
    ASSERT_TRUE(runMainLoopUntil([&] { return count(shown(), "ShowItems") == 2; }, 20)) << shown();
    auto third = launch({c});
    EXPECT_EQ(third->wait(), 0);
    ASSERT_TRUE(waitLogged(*app, c + " could not be opened")) << app->errors();
    EXPECT_EQ(count(app->errors(), "] openFile " + c), 1u) << "a refused open is logged too";
    EXPECT_FALSE(fs::exists("/Volumes/pelto_c.xar"));
    EXPECT_EQ(count(shown(), "ShowItems"), 2u) << shown();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0);
}

TEST_F(ApplicationTest, UnmountingOneVolumeEndsTheProgramAndUnmountsTheOther) {
    const std::string a = archive("a.xar"), b = archive("b.xar");
    auto app = launch({a, b});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << app->errors();
    ASSERT_EQ(run("fusermount3 -u /Volumes/pelto_a.xar"), 0);
    EXPECT_EQ(app->wait(), 0) << app->errors();
    EXPECT_TRUE(waitGone("/Volumes/pelto_a.xar"));
    EXPECT_TRUE(waitGone("/Volumes/pelto_b.xar"));
    // Only the outside unmount is handled: the termination's own are not.
    EXPECT_EQ(count(app->errors(), "didUnmount: "), 1u) << app->errors();
}

TEST_F(ApplicationTest, TerminationRequestsUnmountEveryVolume) {
    const std::string a = archive("a.xar"), b = archive("b.xar");
    for (int request : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(request));
        auto app = launch({a, b});
        ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
        ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << app->errors();
        app->signal(request);
        EXPECT_EQ(app->wait(), 0) << app->errors();
        EXPECT_TRUE(waitGone("/Volumes/pelto_a.xar"));
        EXPECT_TRUE(waitGone("/Volumes/pelto_b.xar"));
        EXPECT_EQ(count(app->errors(), "didUnmount: "), 0u) << app->errors();
    }
}

TEST_F(ApplicationTest, TheSameArchiveTwiceKeepsItsOneVolume) {
    const std::string a = archive("a.xar", "only\n"), b = archive("b.xar");
    auto app = launch({a});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    EXPECT_EQ(launch({a})->wait(), 0);
    // The second mount finds its mount point taken; the first volume goes on serving.
    ASSERT_TRUE(waitLogged(*app, "is already a mount point")) << app->errors();
    EXPECT_EQ(count(app->errors(), "] openFile " + a), 2u) << app->errors();
    EXPECT_EQ(readFile("/Volumes/pelto_a.xar/docs/readme.txt"), "only\n");
    // One path is one registry entry, so there is room for another archive.
    EXPECT_EQ(launch({b})->wait(), 0);
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << app->errors();
    ASSERT_EQ(run("fusermount3 -u /Volumes/pelto_b.xar"), 0);
    EXPECT_EQ(app->wait(), 0) << app->errors();
    EXPECT_TRUE(waitGone("/Volumes/pelto_a.xar")) << "the unregistered volume outlived the program";
}

TEST_F(ApplicationTest, AnUnreadableArchiveIsMountedEmptyAndCountsTowardTwo) {
    const std::string broken = dir_.write("broken.xar", "xar! but nothing like an archive");
    const std::string a = archive("a.xar"), b = archive("b.xar");
    auto app = launch({broken});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_broken.xar")) << app->errors();
    struct stat st{};
    EXPECT_EQ(stat("/Volumes/pelto_broken.xar", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(launch({a})->wait(), 0);
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    EXPECT_EQ(launch({b})->wait(), 0);
    ASSERT_TRUE(waitLogged(*app, b + " could not be opened")) << app->errors();
    EXPECT_TRUE(app->running()) << "the unreadable archive ended the program";
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0);
    EXPECT_TRUE(waitGone("/Volumes/pelto_broken.xar"));
    EXPECT_TRUE(waitGone("/Volumes/pelto_a.xar"));
}

TEST_F(ApplicationTest, LogsItsThreeLinesAsTheyStand) {
    const std::string a = archive("a.xar");
    auto app = launch({a});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    ASSERT_TRUE(waitLogged(*app, "didMount: ")) << app->errors();
    ASSERT_EQ(run("fusermount3 -u /Volumes/pelto_a.xar"), 0);
    EXPECT_EQ(app->wait(), 0);

    const std::string banner = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pelto\[)" + std::to_string(app->pid()) +
                               R"(:\d+\] )";
    const std::string note = R"(NSNotification \{name = (\w+); object = 0x[0-9a-f]+; )"
                             R"(userInfo = \{mountPath = /Volumes/pelto_a\.xar\}\})";
    std::vector<std::string> logged;
    for (const std::string &line : lines(app->errors()))
        if (std::regex_search(line, std::regex("^" + banner))) logged.push_back(line);
    ASSERT_EQ(logged.size(), 3u) << app->errors();
    EXPECT_TRUE(logged[0].ends_with("] openFile " + a)) << logged[0];
    EXPECT_TRUE(std::regex_match(logged[1], std::regex(banner + "didMount: " + note))) << logged[1];
    EXPECT_NE(logged[1].find("kGMUserFileSystemDidMount"), std::string::npos);
    EXPECT_TRUE(std::regex_match(logged[2], std::regex(banner + "didUnmount: " + note))) << logged[2];
    EXPECT_NE(logged[2].find("kGMUserFileSystemDidUnmount"), std::string::npos);
    // The format's own line feed ends the line: no empty line follows.
    EXPECT_EQ(count(app->errors(), "\n\n"), 0u) << app->errors();
}

TEST_F(ApplicationTest, WithNoFileSaysHowToUseItAndEnds) {
    auto app = launch({});
    EXPECT_EQ(app->wait(), 0);
    EXPECT_NE(app->errors().find("usage: pelto ARCHIVE"), std::string::npos) << app->errors();
    EXPECT_EQ(count(app->errors(), "\n"), 1u) << app->errors();
}

TEST_F(ApplicationTest, WithoutASessionBusEachLaunchRunsOnItsOwn) {
    startFileManager();
    const std::string a = archive("a.xar"), b = archive("b.xar");
    const std::map<std::string, std::string> noBus{
        {"DBUS_SESSION_BUS_ADDRESS", ""}, {"DISPLAY", ""}, {"XDG_RUNTIME_DIR", "/nonexistent"}};
    auto first = launch({a}, noBus);
    auto second = launch({b}, noBus);
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << first->errors();
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << second->errors();
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(second->running());
    EXPECT_EQ(shown(), "") << "no bus, no file manager";
    ASSERT_EQ(run("fusermount3 -u /Volumes/pelto_a.xar"), 0);
    EXPECT_EQ(first->wait(), 0) << first->errors();
    EXPECT_TRUE(second->running()) << "another process's volume ended this one";
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(), 0);
}

TEST_F(ApplicationTest, WithoutAFileManagerTheFolderHandlerShowsVolumes) {
    // A default handler for folders that records what it is given.
    const fs::path data = dir_.path() / "data", config = dir_.path() / "config";
    const fs::path record = dir_.path() / "opened.log", handler = dir_.path() / "open-folder";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    std::ofstream(handler) << "#!/bin/sh\necho \"$@\" >> " << shellQuote(record.string()) << "\n";
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(data / "applications" / "folder-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=" << handler.string()
        << " %u\nMimeType=inode/directory;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\ninode/directory=folder-recorder.desktop\n";

    const std::string a = archive("a.xar");
    auto app = launch({a}, {{"XDG_DATA_HOME", data.string()}, {"XDG_CONFIG_HOME", config.string()}});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    // The shell makes the file before it writes the line.
    ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(record) && readFile(record).ends_with("\n"); }, 20))
        << app->errors();
    EXPECT_EQ(readFile(record), "/Volumes\n");
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0);
}

}  // namespace
