// The window's progress indicator: what it shows while work reports its steps.
#include "app/WindowFeedback.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using namespace lumo;
using namespace std::chrono_literals;

namespace {

class NothingPresented : public Presenter {
public:
    bool isPresenting() const override { return false; }
    bool presentAlert(Alert) override { return false; }
};

std::string labelOf(WindowFeedback& feedback) {
    GtkWidget* label = gtk_widget_get_first_child(feedback.progressWidget());
    return gtk_label_get_text(GTK_LABEL(label));
}

} // namespace

// Work that reports every frame changes the indicator at once, then at most every tenth of a
// second (each change redraws the window), and it always comes to show the last step reported.
TEST(WindowFeedback, ProgressShowsTheFirstStepAtOnceAndTheLastOneSoonAfter) {
    if (!gtk_init_check()) {
        GTEST_SKIP() << "no display";
    }
    WindowFeedback feedback(std::make_shared<NothingPresented>());
    GtkWidget* page = g_object_ref_sink(gtk_label_new("page"));
    GtkWidget* wrapped = g_object_ref_sink(feedback.wrap(page));
    std::size_t events = 0;
    feedback.onEvent = [&](const JsonValue& e) { events += e["event"] == "progress"; };

    feedback.progress(WindowFeedback::Work::livePhoto, 1, 90);
    const std::string first = labelOf(feedback);
    EXPECT_NE(first.find("1 / 90"), std::string::npos) << first;
    EXPECT_TRUE(gtk_widget_get_visible(feedback.progressWidget()));
    for (std::size_t done = 2; done <= 90; ++done) {
        feedback.progress(WindowFeedback::Work::livePhoto, done, 90);
    }
    // Every step is still reported to observers; the indicator has not changed yet.
    EXPECT_EQ(events, 90u);
    EXPECT_EQ(labelOf(feedback), first);
    EXPECT_TRUE(test::runMainLoopUntil(
        [&] { return labelOf(feedback).find("90 / 90") != std::string::npos; }, 1s))
        << labelOf(feedback);

    feedback.finished(WindowFeedback::Work::livePhoto);
    EXPECT_FALSE(gtk_widget_get_visible(feedback.progressWidget()));
    test::runMainLoopFor(300ms); // nothing left to show brings it back
    EXPECT_FALSE(gtk_widget_get_visible(feedback.progressWidget()));
    g_object_unref(wrapped);
    g_object_unref(page);
}
