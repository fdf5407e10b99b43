// The application's delegate refuses at once, answering false, what it can tell without a
// look at the file system; the rest it looks at off the main thread, as before.
#include <gtest/gtest.h>

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "PeltoAppController.h"
#include "open_requests.h"
#include "support/fixtures.h"

using namespace testing_xar;

namespace {

TEST(OpenRequests, RefuseAtOnceOnlyWhatThePathAndTheRegistryTell) {
    const std::string two = "two archives are open already: eject one first";
    const std::string folder = "its path names a folder, not a file";
    const struct {
        const char *path;
        std::vector<std::string> registered;
        std::optional<std::string> refused;
    } cases[] = {
        {"/archives/a.xar", {}, std::nullopt},
        {"/archives/b.xar", {"/archives/a.xar"}, std::nullopt},
        {"/archives/c.xar", {"/archives/a.xar", "/archives/b.xar"}, two},
        // Spelt as a registered one: it may be that archive again, whose volume is shown.
        {"/archives/a.xar", {"/archives/a.xar", "/archives/b.xar"}, std::nullopt},
        // Another spelling of it cannot be told from a third archive without a look.
        {"/archives/./a.xar", {"/archives/a.xar", "/archives/b.xar"}, two},
        {"/archives/", {}, folder},
        {"/archives/.", {}, folder},
        {"/archives/..", {}, folder},
        {"..", {}, folder},
        {"/", {}, folder},
        {"", {}, std::string("No such file or directory")},
        // A dot in a name is no folder; whether a file is there only a look can tell.
        {"/archives/.a.xar", {}, std::nullopt},
        {"/archives/missing.xar", {}, std::nullopt},
    };
    const OpenRequests requests;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " beside " + std::to_string(c.registered.size()));
        EXPECT_EQ(requests.refusedAtOnce(c.path, c.registered), c.refused);
    }
}

// Runs the main loop until the text is on stderr, as a refusal found off the main thread
// arrives there.
std::string stderrOnceItHolds(const std::string &text) {
    std::string said;
    for (;;) {
        said += testing::internal::GetCapturedStderr();
        if (said.find(text) != std::string::npos) return said;
        testing::internal::CaptureStderr();
        g_main_context_iteration(nullptr, TRUE);
    }
}

TEST(PeltoAppController, AnswersFalseForARefusalKnownAtOnceAndTrueForOneLookedAt) {
    TempDir dir;
    PeltoAppController controller;
    const std::string folder = dir.path().string() + "/";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(controller.applicationOpenFile(nullptr, folder));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("openFile " + folder), std::string::npos) << said;
    EXPECT_NE(said.find("pelto: cannot open " + folder + ": its path names a folder, not a file"), std::string::npos)
        << said;

    // Missing: only a look tells, and the look runs off the main thread.
    const std::string missing = (dir.path() / "missing.xar").string();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(controller.applicationOpenFile(nullptr, missing));
    said = stderrOnceItHolds("pelto: cannot open " + missing + ": No such file or directory");
    EXPECT_NE(said.find("openFile " + missing), std::string::npos) << said;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace
