/*
 * Checks the shell's decisions that need no window: when an edge drag goes back, which links open
 * outside, which launch options are accepted, and what cancelling a frame capture clears. The
 * gesture is tested in two halves that meet in the last test: BackGesture judges finished pans
 * from a table, and PanTracker builds such pans from timed pointer positions, which are then given
 * to BackGesture. Times are passed in as numbers, so no test waits.
 */
#include "app/AppDelegate.h"
#include "app/ShellLogic.h"
#include "liveexport/LiveExportCoordinator.h"

#include <gtest/gtest.h>

using namespace lumo;

// The rows bracket each limit from both sides: going back takes an ended pan with a horizontal
// translation above 55, a vertical one below 120 and a horizontal velocity above 220. The negative
// rows show that direction counts, so a fast drag to the left is not taken by its size.
TEST(BackGesture, DecisionTable) {
    using S = EdgePan::State;
    struct Case {
        S state;
        double tx, ty, vx;
        bool back;
    } cases[] = {
        {S::ended, 60, 10, 300, true},
        {S::ended, 60, 10, 200, false},
        {S::ended, 50, 10, 300, false},
        {S::ended, 80, -300, 400, true}, // upward movement is not limited
        {S::ended, 55, 0, 300, false},   // strict comparisons
        {S::ended, 55.01, 0, 300, true},
        {S::ended, 60, 120, 300, false},
        {S::ended, 60, 119.9, 300, true},
        {S::ended, 60, 0, 220, false},
        {S::ended, 60, 0, 220.5, true},
        {S::ended, -80, 0, 400, false},
        {S::ended, 80, 0, -400, false},
        {S::began, 80, 0, 400, false},
        {S::changed, 80, 0, 400, false},
        {S::cancelled, 80, 0, 400, false},
        {S::failed, 80, 0, 400, false},
    };
    for (auto& c : cases) {
        // The last field is 0 in every row, so the table says nothing about its influence.
        EdgePan pan{c.state, c.tx, c.ty, c.vx, 0};
        EXPECT_EQ(BackGesture::shouldGoBack(pan), c.back) << c.tx << "," << c.ty << " " << c.vx;
    }
}

TEST(LinkPolicy, OnlyTappedWebLinksLeave) {
    struct Case {
        std::optional<std::string> url;
        bool link;
        bool leaves;
    } cases[] = {
        {"https://example.org/a", true, true},
        {"http://example.org/a", true, true},
        {"https://example.org/a", false, false}, // set by script, reload, history
        {"http://example.org/a", false, false},
        {"file:///page/index.html", true, false},
        {"mailto:a@example.org", true, false},
        {"tel:123", true, false},
        {"httpx://example.org", true, false},
        {"https", true, false},
        {"about:blank", true, false},
        {std::nullopt, true, false},
        {"", true, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(LinkPolicy::opensExternally(c.url, c.link), c.leaves)
            << c.url.value_or("<none>") << " " << c.link;
    }
}

// What GApplication's parser leaves for the shell, as it stores each type of option.
GVariantDict* parsedOptions(std::initializer_list<std::pair<const char*, GVariant*>> values) {
    // The caller owns the returned dictionary and must unref it. The values come in as floating
    // references, which the insertion takes over, so they are not released separately.
    GVariantDict* dict = g_variant_dict_new(nullptr);
    for (auto& [key, value] : values) {
        g_variant_dict_insert_value(dict, key, value);
    }
    return dict;
}

TEST(LaunchOptions, ReadsTheShellsOptionsFromWhatGApplicationParsed) {
    // Paths are stored as byte strings and the other texts as strings; a reader that asks for the
    // wrong type would not find the value.
    GVariantDict* dict = parsedOptions({{"automation-fd", g_variant_new_int32(3)},
                                        {"resources", g_variant_new_bytestring("/tmp/p")},
                                        {"screenshot", g_variant_new_bytestring("a.png")},
                                        {"application-id", g_variant_new_string("org.lumo.T")},
                                        {"display", g_variant_new_string(":7")}});
    auto o = LaunchOptions::read(dict);
    // Released before the result is looked at, so what was read must not depend on the dictionary
    // staying alive.
    g_variant_dict_unref(dict);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->automationFd, 3);
    EXPECT_EQ(o->resources, std::filesystem::path("/tmp/p"));
    EXPECT_EQ(o->screenshot, std::filesystem::path("a.png"));
    EXPECT_EQ(o->applicationId, "org.lumo.T");
    EXPECT_EQ(o->display, ":7");
    EXPECT_FALSE(o->version);

    dict = parsedOptions({});
    auto none = LaunchOptions::read(dict);
    g_variant_dict_unref(dict);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->automationFd); // automation only when asked for
    EXPECT_FALSE(none->applicationId);

    struct Bad {
        const char* key;
        GVariant* value;
    };
    // Each dictionary holds a single bad option, so a refusal can only come from that one. A
    // negative descriptor, empty paths, a malformed application id and an empty display must each
    // give an error with a text.
    for (Bad bad : {Bad{"automation-fd", g_variant_new_int32(-1)},
                    Bad{"resources", g_variant_new_bytestring("")},
                    Bad{"screenshot", g_variant_new_bytestring("")},
                    Bad{"application-id", g_variant_new_string("1bad")},
                    Bad{"display", g_variant_new_string("")}}) {
        dict = parsedOptions({{bad.key, bad.value}});
        auto refused = LaunchOptions::read(dict);
        g_variant_dict_unref(dict);
        EXPECT_FALSE(refused) << bad.key;
        EXPECT_FALSE(refused.error().empty()) << bad.key;
    }
}

TEST(LiveExportCoordinator, CancelFramesClearsOnlyTheFrameCapture) {
    LiveExportCoordinator c;
    c.capturingFrames = true;
    c.frames.add({1, 2});
    c.frames.add({3});
    // The state was set by hand above, so this shows that the call drops both the flag and the two
    // chunks already collected.
    c.cancelFrames();
    EXPECT_FALSE(c.capturingFrames);
    EXPECT_TRUE(c.frames.empty());
}

TEST(PanTracker, MeasuresTranslationFromThePressAndRecentVelocity) {
    PanTracker t;
    // A press at 21 is refused and one at 3 is accepted below. After a refused press the release
    // gives no pan, even though it moved far enough.
    EXPECT_FALSE(t.begin(21, 0, 1000)); // too far from the edge
    EXPECT_FALSE(t.end(200, 0, 1100));

    ASSERT_TRUE(t.begin(3, 100, 1000));
    t.move(10, 100, 1300); // long pause, then a quick flick
    t.move(30, 98, 1350);
    t.move(70, 96, 1400);
    auto pan = t.end(90, 95, 1410);
    ASSERT_TRUE(pan);
    EXPECT_EQ(pan->state, EdgePan::State::ended);
    // Measured from the press at (3, 100), not from the first move: 90 - 3 = 87 and 95 - 100 = -5.
    EXPECT_DOUBLE_EQ(pan->translationX, 87);
    EXPECT_DOUBLE_EQ(pan->translationY, -5);
    // Over the last 100 ms: from (10, 100) at 1300 was 110 ms before; (30, 98) at 1350 counts.
    EXPECT_DOUBLE_EQ(pan->velocityX, (90 - 30) / 0.06);
    EXPECT_DOUBLE_EQ(pan->velocityY, (95 - 98) / 0.06);
    // The flick meets all three limits: 87 is above 55, -5 is below 120, and 60 units in 0.06 s
    // make a velocity of 1000, above 220.
    EXPECT_TRUE(BackGesture::shouldGoBack(*pan));
    EXPECT_FALSE(t.end(90, 95, 1420)); // one release per press

    // A slow drag of the same length does not pass.
    ASSERT_TRUE(t.begin(0, 0, 0));
    // The last move reaches 100 at time 2000 and the release comes at the same place at 2100, so
    // the recent velocity is 0. The translation of 100 would be enough, which leaves the velocity
    // as the reason for the refusal.
    for (int i = 1; i <= 10; ++i) {
        t.move(i * 10, 0, i * 200);
    }
    auto slow = t.end(100, 0, 2100);
    ASSERT_TRUE(slow);
    EXPECT_NEAR(slow->velocityX, 0, 1e-9);
    EXPECT_FALSE(BackGesture::shouldGoBack(*slow));

    ASSERT_TRUE(t.begin(0, 0, 0));
    // Forgets the press, so even a release 100 units away after 10 ms gives no pan.
    t.cancel();
    EXPECT_FALSE(t.end(100, 0, 10));
}
