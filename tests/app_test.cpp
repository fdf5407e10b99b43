// The application as a user meets it: the real program, started on a private session bus
// (dbus-run-session) in a private mount namespace, beside a stand-in file manager recording
// what it is asked to show and a stand-in notification service recording what the user is
// told (and playing the user's clicks).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <UserFileSystem/GMUserFileSystem.h>

#include "support/fixtures.h"
#include "support/payload_fixtures.h"
#include "support/process.h"
#include "support/volume_watch.h"
#include "support/xar_writer.h"

namespace fs = std::filesystem;
using namespace testing_xar;

namespace {

// Counts matches that do not overlap, since the search resumes after each one: "\n\n\n" holds
// "\n\n" once. The text looked for must not be empty, or the search would never advance.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Lines come without their line feeds. A last line that has none still counts, and an empty text
// gives no lines.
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
            // Where PELTO_REQUIRE_FUSE is set, a missing bus fails the test, so that a machine
            // meant to run these tests cannot pass by skipping them all.
            if (std::getenv("PELTO_REQUIRE_FUSE")) FAIL() << "no session bus (dbus-run-session is missing)";
            GTEST_SKIP() << "no session bus (dbus-run-session is missing)";
        }
    }

    // An archive by bsdtar holding one file, answered by path.
    std::string archive(const std::string &name, const std::string &contents = "hello\n") {
        // Each archive gets a tree of its own, named after it, so that two archives in one test
        // can hold different contents. Tests read the file back as docs/readme.txt inside the
        // volume.
        const fs::path tree = dir_.path() / ("tree-" + name);
        fs::create_directories(tree / "docs");
        std::ofstream(tree / "docs" / "readme.txt") << contents;
        const std::string path = (dir_.path() / name).string();
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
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
    // An empty string stands for a log that does not exist yet, so that a poll may begin before
    // the first call is recorded.
    std::string shown() const { return fs::exists(fileManagerLog_) ? readFile(fileManagerLog_) : std::string(); }

    void startNotificationService() {
        notificationLog_ = dir_.path() / "notifications.log";
        notificationService_ = std::make_unique<Process>(
            std::vector<std::string>{FAKE_NOTIFICATION_SERVICE, notificationLog_.string()}, dir_.path());
        ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(notificationLog_.string() + ".ready"); }, 20))
            << notificationService_->errors();
    }
    std::string notified() const {
        return fs::exists(notificationLog_) ? readFile(notificationLog_) : std::string();
    }
    // The Notify lines whose title is this, as the service logged them.
    std::vector<std::string> notificationsTitled(const std::string &title) const {
        std::vector<std::string> found;
        // The quotes and commas around the title make the match exact: "a.xar is open" must not
        // also find "a.xar is open already", which other tests provoke.
        for (const std::string &line : lines(notified()))
            if (line.starts_with("Notify ") && line.find(", '" + title + "', ") != std::string::npos)
                found.push_back(line);
        return found;
    }
    // The log only grows, so times counts from the start of the test: a notification expected back
    // for the first time is waited for with 2, not 1.
    bool waitNotified(const std::string &title, size_t times = 1) const {
        return runMainLoopUntil([&] { return notificationsTitled(title).size() >= times; }, 20);
    }
    // The number the service gave the latest notification of that title.
    std::string notificationId(const std::string &title) const {
        const std::vector<std::string> found = notificationsTitled(title);
        if (found.empty()) return std::string();
        const std::string &line = found.back();
        // The number starts after the seven characters of "Notify " and runs to the next space: in
        // "Notify 12 ..." that space is at 9, so two characters are taken, "12".
        return line.substr(7, line.find(' ', 7) - 7);
    }
    // What the user does with a notification's button, or with its body ("default").
    static int invoke(const std::string &id, const std::string &action) {
        return run("gdbus call --session --dest org.freedesktop.Notifications --object-path "
                   "/org/freedesktop/Notifications --method org.pelto.FakeNotifications.Invoke " +
                   id + " " + shellQuote(action) + " >/dev/null");
    }
    // The user closes the notification (a click in dunst).
    static int dismiss(const std::string &id) {
        return run("gdbus call --session --dest org.freedesktop.Notifications --object-path "
                   "/org/freedesktop/Notifications --method org.pelto.FakeNotifications.Dismiss " +
                   id + " >/dev/null");
    }

    // The arguments reach the program without a shell, in the order given, so options such as
    // --expand-full can stand among the files. The environment entries are for this launch alone.
    std::unique_ptr<Process> launch(const std::vector<std::string> &files,
                                    const std::map<std::string, std::string> &environment = {}) {
        std::vector<std::string> argv{PELTO_APP};
        argv.insert(argv.end(), files.begin(), files.end());
        return std::make_unique<Process>(argv, dir_.path(), environment);
    }
    // A launch from a terminal in the test's directory, arguments as they stand.
    std::unique_ptr<Process> launchIn(const fs::path &cwd, const std::vector<std::string> &arguments) {
        // With exec the shell becomes the program, so that the process the test waits for is pelto
        // itself and not a shell around it. Each argument is quoted to arrive exactly as spelt.
        std::string command = "cd " + shellQuote(cwd.string()) + " && exec " + shellQuote(PELTO_APP);
        for (const std::string &argument : arguments) command += " " + shellQuote(argument);
        return std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", command}, dir_.path());
    }
    // What is in /Volumes: the mount points, made by whoever.
    static std::vector<std::string> volumes() {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator("/Volumes")) names.push_back(entry.path().filename().string());
        // A directory is read in no particular order. Sorted, the names can be compared with a
        // whole expected list, which also catches a mount point left behind.
        std::sort(names.begin(), names.end());
        return names;
    }

    static bool mounted(const std::string &volume) { return mountAt(volume).has_value(); }
    static bool waitMounted(const std::string &volume) {
        return runMainLoopUntil([&] { return mounted(volume); }, 20);
    }
    // Asks for more than an unmount: the directory that served as mount point must be gone from
    // /Volumes too.
    static bool waitGone(const std::string &volume) {
        return runMainLoopUntil([&] { return !mounted(volume) && !fs::exists(volume); }, 20);
    }
    // Waits until the text appears on the program's stderr.
    static bool waitLogged(Process &app, const std::string &text) {
        return runMainLoopUntil([&] { return app.errors().find(text) != std::string::npos; }, 20);
    }

    TempDir dir_;
    fs::path fileManagerLog_, notificationLog_;
    std::unique_ptr<Process> fileManager_, notificationService_;
};

// Two launches, one instance: the second must hand over its file and exit, while the first mounts
// both archives.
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
    // On Linux the main thread's id equals the process id. The first openFile line is therefore
    // expected with the same number on both sides of the colon, for example "pelto[70:70]
    // openFile".
    const std::string self = "pelto[" + std::to_string(app->pid()) + ":";
    EXPECT_EQ(count(log, self + std::to_string(app->pid()) + "] openFile " + a), 1u) << log;
    EXPECT_EQ(count(log, "] openFile " + b), 1u) << log;
    // Each logged line has one "] " after its banner. When the lines that carry this process's id
    // are as many as all of them, none came from another process.
    EXPECT_EQ(count(log, self), count(log, "] ")) << "every line is the running instance's: " << log;
    EXPECT_EQ(later->errors(), "");

    // Each volume shown once, selected in /Volumes.
    ASSERT_TRUE(runMainLoopUntil([&] { return count(shown(), "ShowItems") == 2; }, 20)) << shown();
    EXPECT_EQ(count(shown(), "ShowItems (['file:///Volumes/pelto_a.xar'], '')"), 1u) << shown();
    EXPECT_EQ(count(shown(), "ShowItems (['file:///Volumes/pelto_b.xar'], '')"), 1u) << shown();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0);
}

// Two volumes are the limit. The refusal has to show in four places: the exit status and stderr of
// the launch that asked, the running instance's stderr, and a notification.
TEST_F(ApplicationTest, AThirdArchiveIsRefusedWhileTwoAreOpen) {
    startFileManager();
    startNotificationService();
    const std::string a = archive("a.xar"), b = archive("b.xar"), c = archive("c.xar");
    auto app = launch({a, b});  // two files of one launch: two open requests
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << app->errors();
    // Both volumes must have been shown before the refusal, so that the count of two further down
    // proves the third archive caused no showing.
    ASSERT_TRUE(runMainLoopUntil([&] { return count(shown(), "ShowItems") == 2; }, 20)) << shown();
    auto third = launch({c});
    EXPECT_EQ(third->wait(), 1) << "the launch that hands over its file hears it was refused";
    EXPECT_EQ(third->errors(), "pelto: cannot open " + c + ": two archives are open already: eject one first\n");
    ASSERT_TRUE(waitLogged(*app, "pelto: cannot open " + c + ": two archives are open already")) << app->errors();
    ASSERT_TRUE(waitNotified("Cannot open c.xar")) << notified();
    // The notification has the reason as a sentence, with a capital and a full stop, while the
    // lines on stderr carry it as it was given.
    EXPECT_NE(notificationsTitled("Cannot open c.xar")[0].find("'Two archives are open already: eject one first.'"),
              std::string::npos)
        << notified();
    EXPECT_EQ(count(app->errors(), "] openFile " + c), 1u) << "a refused open is logged too";
    EXPECT_FALSE(fs::exists("/Volumes/pelto_c.xar"));
    EXPECT_EQ(count(shown(), "ShowItems"), 2u) << shown();
    EXPECT_TRUE(app->running());
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0);
}

// Follows one notification from its contents to its buttons, with two volumes up, so that a click
// acting on the wrong volume would be noticed.
TEST_F(ApplicationTest, EachVolumeIsAnnouncedWithAWayToShowAndToEjectIt) {
    startFileManager();
    startNotificationService();
    const std::string a = archive("a.xar"), b = archive("b.xar");
    auto app = launch({a, b});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << app->errors();
    ASSERT_TRUE(waitNotified("a.xar is open")) << notified();
    ASSERT_TRUE(waitNotified("b.xar is open")) << notified();
    const std::string note = notificationsTitled("a.xar is open")[0];
    EXPECT_NE(note.find("'Its volume is /Volumes/pelto_a.xar. Eject it when you are done.'"), std::string::npos)
        << note;
    EXPECT_NE(note.find("['default', 'Show', 'eject', 'Eject']"), std::string::npos) << "one Show: " << note;
    // The announcement is marked persistent, and the service has to receive that as the resident
    // hint. Without it a service may close the notification as soon as an action is used, and
    // Eject would go with it.
    EXPECT_NE(note.find("'resident': <true>"), std::string::npos) << note;
    EXPECT_NE(note.find("'desktop-entry': <'org.pelto.Pelto'>"), std::string::npos) << note;
    // The last argument of Notify is the expiry time, where 0 asks for none.
    EXPECT_TRUE(note.ends_with(", 0)")) << "it must not expire while its volume is there: " << note;
    const std::string idA = notificationId("a.xar is open"), idB = notificationId("b.xar is open");
    // The clicks below are told apart by these numbers alone, so equal ones would make the rest of
    // the test meaningless.
    ASSERT_NE(idA, idB);

    // A click on it: the file manager shows that volume again.
    ASSERT_TRUE(runMainLoopUntil([&] { return count(shown(), "ShowItems") == 2; }, 20)) << shown();
    ASSERT_EQ(invoke(idB, "default"), 0);
    // Two showings of this volume are expected, one from its mount and one from the click. The
    // path in the pattern makes sure it was the second volume that was shown.
    EXPECT_TRUE(runMainLoopUntil(
        [&] { return count(shown(), "ShowItems (['file:///Volumes/pelto_b.xar'], '')") == 2; }, 20))
        << shown();
    EXPECT_EQ(count(notified(), "CloseNotification"), 0u) << notified();

    // Eject: that volume goes, which ends the program, and the other goes with it.
    ASSERT_EQ(invoke(idA, "eject"), 0);
    EXPECT_EQ(app->wait(), 0) << app->errors();
    EXPECT_TRUE(waitGone("/Volumes/pelto_a.xar"));
    EXPECT_TRUE(waitGone("/Volumes/pelto_b.xar"));
    EXPECT_EQ(volumes(), std::vector<std::string>{});
    // Each notification is closed with its volume.
    ASSERT_TRUE(runMainLoopUntil([&] { return count(notified(), "CloseNotification ") == 2; }, 20)) << notified();
    // The line feed closes the number, so that notification 1 is not found in a line about 12.
    EXPECT_EQ(count(notified(), "CloseNotification " + idA + "\n"), 1u) << notified();
    EXPECT_EQ(count(notified(), "CloseNotification " + idB + "\n"), 1u) << notified();
}

// Where a click closes a notification (dunst's), the volume's comes back while the volume is
// up: it holds the only Eject on screen. Once the volume is ejected, it stays closed.
TEST_F(ApplicationTest, ADismissedNotificationOfAMountedVolumeComesBack) {
    // Dismisses the volume's notification twice, then a refusal's once, and counts at the end how
    // often each was raised.
    startFileManager();
    startNotificationService();
    const std::string a = archive("a.xar"), missing = (dir_.path() / "missing.xar").string();
    auto app = launch({a});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    ASSERT_TRUE(waitNotified("a.xar is open")) << notified();
    // The second round dismisses the notification that came back in the first, which shows that a
    // replacement is looked after just like the original.
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::string dismissed = notificationId("a.xar is open");
        ASSERT_EQ(dismiss(dismissed), 0);
        // One announcement came from the mount and one more from each dismissal, so the first
        // round waits for two and the second for three.
        ASSERT_TRUE(waitNotified("a.xar is open", round + 1)) << notified();
        const std::string back = notificationsTitled("a.xar is open").back();
        EXPECT_NE(notificationId("a.xar is open"), dismissed) << "a new notification, not the closed one: " << back;
        EXPECT_NE(back.find("['default', 'Show', 'eject', 'Eject']"), std::string::npos) << back;
        EXPECT_NE(back.find("'resident': <true>"), std::string::npos) << back;
    }
    // A refusal's notification goes when it is dismissed.
    EXPECT_EQ(launch({missing})->wait(), 1);
    ASSERT_TRUE(waitNotified("Cannot open missing.xar")) << notified();
    ASSERT_EQ(dismiss(notificationId("Cannot open missing.xar")), 0);

    // Eject from the one that came back: the volume goes, and its notification with it.
    ASSERT_EQ(invoke(notificationId("a.xar is open"), "eject"), 0);
    EXPECT_EQ(app->wait(), 0) << app->errors();
    EXPECT_TRUE(waitGone("/Volumes/pelto_a.xar"));
    // After the two returns this is the number of the third notification, the only one still open
    // when the volume was ejected.
    EXPECT_EQ(count(notified(), "CloseNotification " + notificationId("a.xar is open") + "\n"), 1u) << notified();
    EXPECT_EQ(notificationsTitled("a.xar is open").size(), 3u) << notified();
    // Counted after the program has ended, when it can raise nothing more: a single entry means
    // the refusal did not come back.
    EXPECT_EQ(notificationsTitled("Cannot open missing.xar").size(), 1u) << notified();
}

// Sends signals that must have no effect, then one that must, and uses the second kind to know
// that the first have been dealt with.
TEST_F(ApplicationTest, OnlyAVolumesOwnNotificationAndActionsReachIt) {
    startFileManager();
    startNotificationService();
    const std::string a = archive("a.xar");
    auto app = launch({a});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    ASSERT_TRUE(waitNotified("a.xar is open")) << notified();
    // The showing caused by the mount has to be in the log first. Otherwise it could be taken for
    // the effect of the click further down.
    ASSERT_TRUE(runMainLoopUntil([&] { return count(shown(), "ShowItems") == 1; }, 20)) << shown();
    const std::string id = notificationId("a.xar is open");
    // Another application's notification; an action the volume does not offer.
    ASSERT_EQ(invoke(std::to_string(std::stoul(id) + 100), "eject"), 0);
    ASSERT_EQ(invoke(id, "unmount everything"), 0);
    ASSERT_EQ(invoke(id, "show"), 0);  // no action of pelto's any more
    // The service's signals arrive in order: once this one is handled, so are those.
    ASSERT_EQ(invoke(id, "default"), 0);
    // Exactly two showings: the mount's and the last click's. Had "show" still been an action,
    // there would be a third.
    ASSERT_TRUE(runMainLoopUntil([&] { return count(shown(), "ShowItems") == 2; }, 20)) << shown();
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(mounted("/Volumes/pelto_a.xar"));
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0);
}

// The unmount comes from outside the program, by fusermount3, as from a user at a terminal. Losing
// one volume that way must end the program with status 0 and take the other volume down.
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

// The same two archives are launched anew for each signal, so every round also depends on the one
// before having cleared both mount points.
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
        // None at all here, unlike after an outside unmount: volumes taken down by the termination
        // itself are not reported as unmounted.
        EXPECT_EQ(count(app->errors(), "didUnmount: "), 0u) << app->errors();
    }
}

// Opens one archive under five spellings of its path while its volume is up. Each must lead to the
// volume that exists, and none may mount it again or use up the second place.
TEST_F(ApplicationTest, ReopeningAMountedArchiveShowsItsVolumeAgain) {
    startFileManager();
    startNotificationService();
    const std::string a = archive("a.xar", "only\n"), b = archive("b.xar");
    fs::create_symlink(a, dir_.path() / "link.xar");
    // Has to exist for "./sub/../a.xar" below to resolve, as the system looks up each part of a
    // path on the way.
    fs::create_directories(dir_.path() / "sub");
    auto app = launch({a});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    ASSERT_TRUE(waitNotified("a.xar is open")) << notified();
    const std::string shownA = "ShowItems (['file:///Volumes/pelto_a.xar'], '')";
    ASSERT_TRUE(runMainLoopUntil([&] { return count(shown(), shownA) == 1; }, 20)) << shown();

    // However its path is spelt, it is the one file: its volume is shown again, and its
    // notification comes back (the user may have closed it), under the same number.
    const std::vector<std::string> spellings{a, "a.xar", "./sub/../a.xar", "link.xar", dir_.path().string() + "/./a.xar"};
    // The first launch accounts for one showing and one notification, and spelling i for number i
    // + 2: after the first spelling, with i at 0, there are two of each.
    for (size_t i = 0; i < spellings.size(); ++i) {
        SCOPED_TRACE(spellings[i]);
        EXPECT_EQ(launchIn(dir_.path(), {spellings[i]})->wait(), 0);
        EXPECT_TRUE(runMainLoopUntil([&] { return count(shown(), shownA) == i + 2; }, 20)) << shown();
        EXPECT_TRUE(waitNotified("a.xar is open", i + 2)) << notified();
    }
    // Six requests, the first launch and five spellings, against the single mount checked next:
    // each was handed over, but only one led to a volume.
    EXPECT_EQ(count(app->errors(), "] openFile "), spellings.size() + 1) << app->errors();
    EXPECT_EQ(count(app->errors(), "didMount: "), 1u) << app->errors();
    EXPECT_EQ(volumes(), std::vector<std::string>{"pelto_a.xar"});
    // Each announcement must carry the number of the latest one. The service was then asked to
    // replace the notification, so repeated opens do not pile up on screen.
    for (const std::string &note : notificationsTitled("a.xar is open"))
        EXPECT_TRUE(note.starts_with("Notify " + notificationId("a.xar is open") + " ")) << note;
    EXPECT_EQ(readFile("/Volumes/pelto_a.xar/docs/readme.txt"), "only\n");

    // None of them took a place of the two.
    EXPECT_EQ(launch({b})->wait(), 0);
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << app->errors();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0) << app->errors();
    EXPECT_EQ(volumes(), std::vector<std::string>{});
}

// The view travels with the launch's files, to this instance or to the running one; an
// archive asked for in the view it is not open in is shown as it is, and the user told why.
TEST_F(ApplicationTest, AnArchiveOpenInTheOtherViewIsShownAndTheUserToldWhy) {
    startFileManager();
    startNotificationService();
    const std::string a = archive("a.xar", "files\n"), b = archive("b.xar", "folders\n");
    // The first launch brings a view along with its file. The next one hands over a file without
    // that option, so the one instance holds an archive in each view.
    auto app = launch({"--expand-full", b});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << app->errors();
    EXPECT_EQ(launch({a})->wait(), 0);
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    const std::string shownA = "ShowItems (['file:///Volumes/pelto_a.xar'], '')";
    const std::string shownB = "ShowItems (['file:///Volumes/pelto_b.xar'], '')";
    // Both showings from the mounts must be recorded before the cases start, since each case
    // compares with a count taken just before its launch.
    ASSERT_TRUE(runMainLoopUntil([&] { return count(shown(), shownA) == 1 && count(shown(), shownB) == 1; }, 20))
        << shown();

    struct Case {
        std::vector<std::string> arguments;
        std::string shows;
        std::string told;  // "" for a request in the view the archive is open in
        std::string title;
    };
    // One case for each direction of the mismatch, and a last one that asks for the view already
    // in use, which has to show the volume without a word.
    const std::vector<Case> cases{
        {{"--expand-full", a}, shownA, a + " is open already with its payloads as files; eject it to open it expanded",
         "a.xar is open already"},
        {{b}, shownB, b + " is open already with its payloads as folders; eject it to open it with its payloads as files",
         "b.xar is open already"},
        {{"--expand-full", b}, shownB, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const size_t before = count(shown(), c.shows);
        EXPECT_EQ(launch(c.arguments)->wait(), 0);
        EXPECT_TRUE(runMainLoopUntil([&] { return count(shown(), c.shows) == before + 1; }, 20)) << shown();
        // Nothing can be waited for when nothing should be said. The count of two after the loop
        // covers this case: a third message would raise it.
        if (c.told.empty()) continue;
        EXPECT_TRUE(waitLogged(*app, "pelto: " + c.told + "\n")) << app->errors();
        EXPECT_TRUE(waitNotified(c.title)) << notified();
    }
    EXPECT_EQ(count(app->errors(), "is open already"), 2u) << app->errors();
    EXPECT_EQ(count(app->errors(), "didMount: "), 2u) << app->errors();
    EXPECT_EQ(readFile("/Volumes/pelto_a.xar/docs/readme.txt"), "files\n");
    EXPECT_EQ(readFile("/Volumes/pelto_b.xar/docs/readme.txt"), "folders\n");
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0) << app->errors();
    EXPECT_EQ(volumes(), std::vector<std::string>{});
}

// Two payloads of a kind pelto does not read must not keep the archive from mounting. The user
// gets one notification for both, while the log has a line for each.
TEST_F(ApplicationTest, PayloadsThatStayFilesAreToldOfOnceAndTheVolumeMounts) {
    startFileManager();
    startNotificationService();
    const fs::path contents = dir_.path() / "contents";
    fs::create_directories(contents / "com.example.pkg");
    // Only the first four characters matter to the test: they are what gets the two files reported
    // as Apple Archives, and the rest is filler. The text is kept to compare with what the volume
    // gives back.
    const std::string appleArchive = "AA01" + std::string(100, 'x');
    std::ofstream(contents / "com.example.pkg/Payload") << appleArchive;
    std::ofstream(contents / "com.example.pkg/Scripts") << "YAA1" << std::string(100, 'y');
    const std::string path = (dir_.path() / "apple.pkg").string();
    // bsdtar is told to store the entries uncompressed, so the archive holds these bytes just as
    // they were written.
    ASSERT_EQ(run("bsdtar --format=xar --options xar:compression=none -cf " + shellQuote(path) + " -C " +
                  shellQuote(contents.string()) + " ."),
              0);
    // The cache directory is moved under the test's own, so that the launch neither finds nor
    // leaves anything in the user's.
    auto app = launch({"--expand-full", path}, {{"XDG_CACHE_HOME", (dir_.path() / "cache").string()}});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_apple.pkg")) << app->errors();
    const std::string title = "2 payloads of apple.pkg stay files";
    ASSERT_TRUE(waitNotified(title)) << notified();
    for (const char *entry : {"com.example.pkg/Payload", "com.example.pkg/Scripts"}) {
        SCOPED_TRACE(entry);
        const std::string said = std::string(entry) + ": it is an Apple Archive, which pelto does not read";
        EXPECT_EQ(count(app->errors(), path + ": a payload stays a file: " + said + "\n"), 1u) << app->errors();
        // The pattern leaves out the first letter on purpose. The notice listed first begins "The
        // payload at", as a sentence does, and the other follows a semicolon as "the payload at",
        // in whichever order they come.
        EXPECT_NE(notificationsTitled(title).front().find("he payload at " + said), std::string::npos) << notified();
    }
    // Staying a file means being readable as one, with its contents unchanged.
    EXPECT_EQ(readFile("/Volumes/pelto_apple.pkg/com.example.pkg/Payload"), appleArchive);
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0) << app->errors();
    // Looked at again once the program has ended, so that a second notification for the other
    // payload would have been seen.
    EXPECT_EQ(notificationsTitled(title).size(), 1u) << notified();
}

// Paths that give no volume, each with what the user is told of it.
struct Unopenable {
    std::string name;     // under the test's directory
    std::string title;    // of the notification
    std::string said;     // its text
    std::string logged;   // on stderr, after the path
};

// Adds one set of bad inputs, used in two situations: beside a live volume, and as the only file
// of a launch.
class UnopenableArchives : public ApplicationTest {
protected:
    // Makes each of them; the mount point of "taken.xar" is taken by a folder with a file.
    std::vector<Unopenable> make() {
        const std::string good = archive("good.xar");
        dir_.write("broken.xar", "xar! but nothing like an archive");
        const std::string whole = readFile(good);
        // Half of a real archive: it starts as a valid one does, unlike broken.xar, and ends too
        // early.
        dir_.write("truncated.xar", whole.substr(0, whole.size() / 2));
        fs::create_directories(dir_.path() / "folder.xar");
        // Opening a pipe for reading normally blocks until someone writes to it, and nobody does
        // here. The program has to refuse it by its kind, without waiting.
        EXPECT_EQ(mkfifo((dir_.path() / "pipe.xar").c_str(), 0644), 0);
        // The archive itself is sound, so it gets past opening and fails only because its mount
        // point is not empty.
        fs::copy_file(good, dir_.path() / "taken.xar");
        fs::create_directories("/Volumes/pelto_taken.xar");
        std::ofstream("/Volumes/pelto_taken.xar/somebody's");
        const std::string notArchive = "It is not a XAR archive, or it is damaged.";
        return {
            {"broken.xar", "Cannot open broken.xar", notArchive, ": it is not a XAR archive, or it is damaged"},
            {"truncated.xar", "Cannot open truncated.xar", notArchive, ": it is not a XAR archive, or it is damaged"},
            {"folder.xar", "Cannot open folder.xar", "It is a folder, not a file.", ": it is a folder, not a file"},
            {"pipe.xar", "Cannot open pipe.xar", "It is a named pipe, not a file.", ": it is a named pipe, not a file"},
            {"missing.xar", "Cannot open missing.xar", "No such file or directory.", ": No such file or directory"},
            {"taken.xar", "Cannot mount taken.xar", "/Volumes/pelto_taken.xar: is not empty.", ""},
        };
    }
    std::string path(const Unopenable &c) const { return (dir_.path() / c.name).string(); }
    // Checks both channels for one case, the notification and the stderr of the process that
    // handled the request, which need not be the one launched for it.
    void expectTold(const Unopenable &c, Process &app) {
        ASSERT_TRUE(waitNotified(c.title)) << notified();
        // With the quotes on both sides the whole text must match, so extra words before or after
        // it fail the check.
        EXPECT_NE(notificationsTitled(c.title)[0].find("'" + c.said + "'"), std::string::npos) << notified();
        // A failed mount the host reports on stderr itself.
        const std::string logged =
            c.logged.empty() ? "pelto: cannot mount /Volumes/pelto_taken.xar: is not empty" : "pelto: cannot open " + path(c) + c.logged;
        EXPECT_TRUE(waitLogged(app, logged)) << app.errors();
    }
};

// Tries each bad path while one volume is up. The failures must leave that volume readable, and
// must not count against the limit of two.
TEST_F(UnopenableArchives, AreToldOfAndTakeNoPlaceBesideALiveVolume) {
    startNotificationService();
    const std::vector<Unopenable> cases = make();
    const std::string a = archive("a.xar", "live\n"), b = archive("b.xar");
    auto app = launch({a});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    for (const Unopenable &c : cases) {
        SCOPED_TRACE(c.name);
        auto later = launch({path(c)});
        EXPECT_EQ(later->wait(), 1) << "the launch that hands over its file hears it was refused";
        expectTold(c, *app);
        // An exact comparison: the launch that asked gets the one line about its own file and
        // nothing else.
        EXPECT_EQ(later->errors(), (c.logged.empty() ? "pelto: cannot mount /Volumes/pelto_taken.xar: is not empty"
                                                     : "pelto: cannot open " + path(c) + c.logged) +
                                       "\n");
        EXPECT_TRUE(app->running()) << "a live volume keeps the program going";
        // Read through the mount after each failure, which shows that the volume still answers and
        // not merely that it is still listed.
        EXPECT_EQ(readFile("/Volumes/pelto_a.xar/docs/readme.txt"), "live\n");
    }
    EXPECT_EQ(count(app->errors(), "didMount: "), 1u) << app->errors();
    // The taken folder is listed because the test made it. No folder may be left for the five
    // archives that never got as far as mounting.
    EXPECT_EQ(volumes(), (std::vector<std::string>{"pelto_a.xar", "pelto_taken.xar"}));
    // None of them counts toward the two.
    EXPECT_EQ(launch({b})->wait(), 0);
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << app->errors();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0) << app->errors();
    EXPECT_EQ(volumes(), std::vector<std::string>{"pelto_taken.xar"});
}

// With no other volume to keep it going, the program has to tell the user and end by itself, here
// with status 0, where a launch that hands over its file gets 1.
TEST_F(UnopenableArchives, AloneLeaveNoProcessBehind) {
    startNotificationService();
    for (const Unopenable &c : make()) {
        SCOPED_TRACE(c.name);
        auto app = launch({path(c)});
        EXPECT_EQ(app->wait(), 0) << app->errors();
        // The process has ended by now. Its stderr and the service's log are still there to be
        // searched.
        expectTold(c, *app);
        EXPECT_EQ(count(app->errors(), "didMount: "), 0u) << app->errors();
        EXPECT_EQ(volumes(), std::vector<std::string>{"pelto_taken.xar"}) << "somebody's folder stays as it was";
    }
    EXPECT_TRUE(fs::exists("/Volumes/pelto_taken.xar/somebody's"));
}

// A file name that starts with a dash would read as an option. After "--" it must be taken as a
// file.
TEST_F(ApplicationTest, AfterADoubleDashEveryArgumentIsAFile) {
    archive("-x.xar");
    // Launched from the archive's directory with the bare name, because an absolute path would
    // start with a slash and prove nothing.
    auto app = launchIn(dir_.path(), {"--", "-x.xar"});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_-x.xar")) << app->errors();
    EXPECT_EQ(volumes(), std::vector<std::string>{"pelto_-x.xar"});
    EXPECT_EQ(count(app->errors(), "] openFile "), 1u) << app->errors();
    // The log has the full path although a relative one was given, so the name was resolved
    // against the directory of the launch.
    EXPECT_NE(app->errors().find("] openFile " + (dir_.path() / "-x.xar").string()), std::string::npos)
        << app->errors();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0) << app->errors();
}

// A later launch waits until each archive it asked for is mounted or refused, says on its
// own stderr what the running one said of each, and exits 1 when it got none of them.
TEST_F(ApplicationTest, ALaterLaunchEndsWithItsOutcome) {
    startNotificationService();
    const std::string a = archive("a.xar"), b = archive("b.xar"), c = archive("c.xar");
    const std::string missing = (dir_.path() / "missing.xar").string();
    const std::string missingSaid = "pelto: cannot open " + missing + ": No such file or directory\n";
    auto app = launch({a});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string said;
    };
    // The order of the cases counts. One place is free until b takes it, and c is refused only
    // because b came before. The later case about a's view needs no place, as a is already open.
    const std::vector<Case> cases{
        {{missing}, 1, missingSaid},
        {{"http://example.invalid/x.xar"}, 1, "pelto: cannot open http://example.invalid/x.xar: not a local file\n"},
        {{missing, a}, 0, missingSaid},  // the one it has is shown again
        {{b}, 0, ""},
        {{c}, 1, "pelto: cannot open " + c + ": two archives are open already: eject one first\n"},
        {{"--expand-full", a}, 0,
         "pelto: " + a + " is open already with its payloads as files; eject it to open it expanded\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        auto later = launch(c.arguments);
        EXPECT_EQ(later->wait(), c.status) << later->errors();
        EXPECT_EQ(later->errors(), c.said);
        // It ends no sooner than its volume is up.
        if (c.arguments == std::vector<std::string>{b}) {
            // Checked at once, without a wait: the launch has just ended, and by then the volume
            // must already be there.
            EXPECT_TRUE(mounted("/Volumes/pelto_b.xar"));
        }
    }
    EXPECT_EQ(volumes(), (std::vector<std::string>{"pelto_a.xar", "pelto_b.xar"}));
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0) << app->errors();
}

// Asks for help and version twice, first beside a running instance and then with none, since the
// two could go wrong in different ways.
TEST_F(ApplicationTest, HelpAndVersionAnswerWithoutStartingAnything) {
    // The running one's services, so that it has logged all it will once its volume shows.
    startFileManager();
    startNotificationService();
    const std::string a = archive("a.xar");
    auto app = launch({a});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    ASSERT_TRUE(waitLogged(*app, "didMount: ")) << app->errors();
    ASSERT_TRUE(runMainLoopUntil([&] { return shown().find("pelto_a.xar") != std::string::npos; }, 20)) << shown();
    // Taken only after the mount has been logged and shown, so that any later difference can be
    // put down to the launches below.
    const std::string logged = app->errors();
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "beside a running one" : "alone");
        auto help = launch({"--help"});
        EXPECT_EQ(help->wait(), 0);
        for (const char *said : {"pelto [OPTION", "ARCHIVE...", "--expand-full", "/Volumes/pelto_<file name>",
                                 "at most two", "--version"})
            EXPECT_NE(help->output().find(said), std::string::npos) << said << " in " << help->output();
        auto version = launch({"--version"});
        EXPECT_EQ(version->wait(), 0);
        // The compiler joins the three literals, so the output must be exactly the program's name,
        // the version it was built with and a line feed.
        EXPECT_EQ(version->output(), "pelto " PELTO_VERSION "\n");
        // Neither reached a running instance, nor became one (that would say how to use it).
        EXPECT_EQ(help->errors() + version->errors(), "");
        // The alone round has no instance left to compare with: the first round ended it.
        if (!running) continue;
        EXPECT_EQ(app->errors(), logged);
        app->signal(SIGTERM);
        EXPECT_EQ(app->wait(), 0) << app->errors();
    }
}

// --- a responsive process ---------------------------------------------------------------

TEST_F(ApplicationTest, TerminationDoesNotWaitForAnIndexBeingBuilt) {
    // Two million tiny entries: seconds of indexing.
    XarWriter writer;
    std::string toc;
    constexpr int kEntries = 2'000'000;
    // Sets aside 56 bytes for each entry, about 112 MB in all, so that the text is not moved again
    // and again while it grows.
    toc.reserve(kEntries * 56);
    for (int i = 0; i < kEntries; ++i) toc += fileXml("f" + std::to_string(i), "file");
    const std::string many = dir_.write("many.xar", writer.build(toc));
    toc = std::string();

    // Its mount point is taken, so that a mount after a finished index leaves a word on stderr.
    fs::create_directories("/Volumes/pelto_many.xar");
    std::ofstream("/Volumes/pelto_many.xar/taken");

    auto app = launch({many});
    // Signalling before the open request is logged would test an idle program. After it, the long
    // indexing still lies ahead.
    ASSERT_TRUE(waitLogged(*app, "] openFile " + many)) << app->errors();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(60), 0) << app->errors();
    // The blocked mount point serves as a detector: had indexing gone on to the end, the mount
    // would have been tried and its failure written down.
    EXPECT_EQ(count(app->errors(), "cannot mount"), 0u) << "the index was finished first: " << app->errors();
    EXPECT_EQ(volumes(), std::vector<std::string>{"pelto_many.xar"});
}

// The same question as for the index, now for the longer work of reading a payload to show it as a
// folder.
TEST_F(ApplicationTest, TerminationDoesNotWaitForAPayloadBeingIndexed) {
    const std::string big = (dir_.path() / "big.pkg").string();
    testing_payload::writeSlowPayloadArchive(big);

    // Its mount point is taken, so that a mount after a finished index leaves a word on stderr.
    fs::create_directories("/Volumes/pelto_big.pkg");
    std::ofstream("/Volumes/pelto_big.pkg/taken");

    auto app = launch({"--expand-full", big}, {{"XDG_CACHE_HOME", (dir_.path() / "cache").string()}});
    ASSERT_TRUE(waitLogged(*app, "] openFile " + big)) << app->errors();
    // The condition is never true, so this is a pause of 0.3 seconds during which the main loop
    // keeps running.
    runMainLoopUntil([] { return false; }, 0.3);  // into the payload's pass
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(60), 0) << app->errors();
    EXPECT_EQ(count(app->errors(), "cannot mount"), 0u) << "the payload was indexed first: " << app->errors();
    // A payload whose indexing was broken off must not be reported as one that cannot be shown as
    // a folder.
    EXPECT_EQ(count(app->errors(), "stays a file"), 0u) << app->errors();
}

// The application reads archives on threads of its own, after the watchdog is forked: it
// shares none of the pages of an index (see the mount tool's test of the same).
TEST_F(ApplicationTest, TheWatchdogHoldsNoneOfTheIndex) {
    // Compares the resident memory of two processes: the one that built a large index, and the
    // watchdog forked from it.
    XarWriter writer;
    const std::string many = dir_.write("many.xar", writer.build(manyEntriesXml(50, 1000)));
    auto app = launch({many});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_many.xar")) << app->errors();
    const auto watchdog = watchdogOf(app->pid());
    ASSERT_TRUE(watchdog);
    const long appKiB = residentKiB(app->pid()), watchdogKiB = residentKiB(*watchdog);
    // A ratio rather than a fixed size, so that it holds across machines: with 90,000 KiB in the
    // application, the watchdog has to stay under 30,000.
    EXPECT_LT(watchdogKiB * 3, appKiB) << "the watchdog holds " << watchdogKiB << " KiB beside the application's "
                                       << appKiB << " KiB";
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0) << app->errors();
}

// A filesystem whose one file's contents never come, as on a dead network share, until the
// test lets them go.
class HungFilesystem : public GMUserFileSystemOperations {
public:
    // Shared between the filesystem, which its host owns, and the test, so that either may go
    // first. waitedOn is atomic because the test reads it without the mutex.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> waitedOn = false;
        void release() {
            std::lock_guard lock(mutex);
            // Set under the mutex, so that a reader cannot check the flag, miss the change and
            // then sleep through the notification.
            open = true;
            opened.notify_all();
        }
    };
    explicit HungFilesystem(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {
        root_.NSFileType = NSFileTypeDirectory;
        root_.NSFilePosixPermissions = 0755;
        file_.NSFileType = NSFileTypeRegular;
        // A size above zero, so that there is something to ask for when the file is read.
        file_.NSFileSize = 4096;
        file_.NSFilePosixPermissions = 0644;
    }
    const std::vector<std::string> *contentsOfDirectoryAtPath(std::string_view path,
                                                              std::optional<NSError> &error) override {
        if (path == "/") return &names_;
        // The one file is there but is no directory, and any other path does not exist: callers
        // get a different error for each.
        error = NSError::posixError(path == "/stuck.xar" ? ENOTDIR : ENOENT);
        return nullptr;
    }
    const NSFileAttributes *attributesOfItemAtPath(std::string_view path, std::optional<NSError> &error) override {
        if (path == "/") return &root_;
        if (path == "/stuck.xar") return &file_;
        error = NSError::posixError(ENOENT);
        return nullptr;
    }
    std::optional<NSData> contentsAtPath(std::string_view) override {
        // Noted before blocking, since it tells the test that a read has arrived. The wait checks
        // the gate first, so a read that comes after the release passes straight through and then
        // fails for lack of contents.
        gate_->waitedOn = true;
        std::unique_lock lock(gate_->mutex);
        gate_->opened.wait(lock, [&] { return gate_->open; });
        return std::nullopt;
    }

private:
    std::shared_ptr<Gate> gate_;
    std::vector<std::string> names_{"stuck.xar"};
    NSFileAttributes root_, file_;
};

// The test process itself serves the hung volume, while pelto runs as another process and gets
// stuck reading from it.
TEST_F(ApplicationTest, AnArchiveOnAHungFilesystemHoldsNothingUp) {
    auto gate = std::make_shared<HungFilesystem::Gate>();
    VolumeWatch watch;
    GMUserFileSystem hung(std::make_unique<HungFilesystem>(gate), true);
    // Declared after the filesystem and so destroyed before it, also when an assertion leaves the
    // test early. Otherwise the host could be taking its volume down with a read still blocked.
    struct LetGo {
        std::shared_ptr<HungFilesystem::Gate> gate;
        ~LetGo() { gate->release(); }  // before the host unmounts
    } letGo{gate};
    hung.mountAtPath("/Volumes/hung", {"ro"});
    ASSERT_TRUE(watch.waitForMount()) << watch.error;

    auto app = launch({"/Volumes/hung/stuck.xar"});
    // From here on the program is known to be inside the stuck read, so what follows tests its
    // behaviour during one.
    ASSERT_TRUE(runMainLoopUntil([&] { return gate->waitedOn.load(); }, 20)) << app->errors();
    // A later launch is not held up by it, and its archive mounts.
    const std::string b = archive("b.xar");
    auto later = launch({b});
    EXPECT_EQ(later->wait(), 0) << later->errors();
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << app->errors();
    // A termination request ends the program, stuck read and all.
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0) << app->errors();
    EXPECT_TRUE(waitGone("/Volumes/pelto_b.xar"));
    // Only the test's own volume is left. The archive that never opened has no mount point.
    EXPECT_EQ(volumes(), std::vector<std::string>{"hung"});
}

// Takes one volume through open, mount and outside unmount, and checks the form of each line
// logged on the way.
TEST_F(ApplicationTest, LogsItsThreeLinesAsTheyStand) {
    const std::string a = archive("a.xar");
    auto app = launch({a});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    ASSERT_TRUE(waitLogged(*app, "didMount: ")) << app->errors();
    ASSERT_EQ(run("fusermount3 -u /Volumes/pelto_a.xar"), 0);
    EXPECT_EQ(app->wait(), 0);

    // The banner is a time down to milliseconds, then the program's name, its process id and a
    // second number that is left free. It is built at run time because it contains the id.
    const std::string banner = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pelto\[)" + std::to_string(app->pid()) +
                               R"(:\d+\] )";
    // Any name matches here, so that one pattern serves both notifications. The names themselves
    // are checked separately below.
    const std::string note = R"(NSNotification \{name = (\w+); object = 0x[0-9a-f]+; )"
                             R"(userInfo = \{mountPath = /Volumes/pelto_a\.xar\}\})";
    std::vector<std::string> logged;
    // Lines without the banner are passed over, so the count of three is about logged lines and
    // not about all of stderr.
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

// A launch with nothing to open is answered with a single usage line on stderr and still ends with
// status 0.
TEST_F(ApplicationTest, WithNoFileSaysHowToUseItAndEnds) {
    auto app = launch({});
    EXPECT_EQ(app->wait(), 0);
    EXPECT_NE(app->errors().find("usage: pelto ARCHIVE"), std::string::npos) << app->errors();
    EXPECT_EQ(count(app->errors(), "\n"), 1u) << app->errors();
}

// Without a bus there is no way to find a running instance, so each launch has to mount its own
// archive and live on its own.
TEST_F(ApplicationTest, WithoutASessionBusEachLaunchRunsOnItsOwn) {
    startFileManager();
    const std::string a = archive("a.xar"), b = archive("b.xar");
    // Emptying the address alone would not do: a bus can also be found under the runtime directory
    // or be started through the display, so those two ways are closed as well.
    const std::map<std::string, std::string> noBus{
        {"DBUS_SESSION_BUS_ADDRESS", ""}, {"DISPLAY", ""}, {"XDG_RUNTIME_DIR", "/nonexistent"}};
    auto first = launch({a}, noBus);
    auto second = launch({b}, noBus);
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << first->errors();
    ASSERT_TRUE(waitMounted("/Volumes/pelto_b.xar")) << second->errors();
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(second->running());
    EXPECT_EQ(shown(), "") << "no bus, no file manager";
    // Ends the first process through its volume. The second must not take the unmount for one of
    // its own.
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
    // Appends its arguments as a line for each call, so a second call would show as a second line.
    std::ofstream(handler) << "#!/bin/sh\necho \"$@\" >> " << shellQuote(record.string()) << "\n";
    fs::permissions(handler, fs::perms::owner_all);
    // Registers the script as a program for folders, with %u standing where the folder is passed.
    // The list written next makes it the default one.
    std::ofstream(data / "applications" / "folder-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=" << handler.string()
        << " %u\nMimeType=inode/directory;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\ninode/directory=folder-recorder.desktop\n";

    const std::string a = archive("a.xar");
    // Both directories are given to this launch only, so the user's own handlers play no part.
    auto app = launch({a}, {{"XDG_DATA_HOME", data.string()}, {"XDG_CONFIG_HOME", config.string()}});
    ASSERT_TRUE(waitMounted("/Volumes/pelto_a.xar")) << app->errors();
    // The shell makes the file before it writes the line.
    ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(record) && readFile(record).ends_with("\n"); }, 20))
        << app->errors();
    // The handler is given the parent folder, not the volume, and only once: the comparison covers
    // the whole record.
    EXPECT_EQ(readFile(record), "/Volumes\n");
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0);
}

}  // namespace
