// The "segmentPerson" row in the real shell: the page posts a photo and gets the mask, or the
// failure call with the reason in the log.
#include "ShellProcess.h"
#include "TestImages.h"
#include "TestSupport.h"
#include "media/image/HeicBomb.h"

#include "platform/Base64.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <thread>

using namespace lumo;
using namespace lumo::e2e;

namespace {

// Each callback is stored as one array of its arguments, so a test can check both how many calls
// came and what each carried. The slice turns the arguments object into a real array, which
// evaluates to a JSON array.
const char* maskPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>masks</title>
<script>
window.__masks = [];
window.__lumoMaskResult = function () { window.__masks.push(Array.prototype.slice.call(arguments)); };
</script></head><body></body></html>)";

class MaskE2E : public ::testing::Test {
protected:
    // Every test gets its own shell and page, so the recorded calls and called_ both start from
    // zero.
    void SetUp() override {
        auto dir = pageFolder(maskPage);
        ShellOptions options;
        options.resources = dir;
        ASSERT_TRUE(shell.start(options)) << shell.stderrText();
    }

    // The page's recorded mask calls once there are count of them.
    JsonValue masks(size_t count) {
        // An evaluation that fails, or gives no array yet, counts as "not there yet" and is tried
        // again until the deadline. The list returned may be longer than count, which is how
        // callers notice an extra call.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = shell.eval("window.__masks");
            if (r.ok() && r.value && r.value->is_array() && r.value->size() >= count) {
                return *r.value;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // An ASSERT cannot be used in a function that returns a value. The empty array makes the
        // callers' own size check stop them before they index into it.
        ADD_FAILURE() << "the page got no mask call";
        return JsonValue::array();
    }

    // A request that gets no mask: the reason is logged, and the page receives the failure, through
    // the callback (id, 0, "", 0, 0) or, when it asked for one, through its promise.
    void expectFailure(const std::string& id, const std::string& b64, const std::string& reason) {
        ASSERT_TRUE(shell.post({{"op", "segmentPerson"}, {"id", id}, {"b64", b64}}));
        // The new call sits at index called_, behind those of earlier requests: on the third
        // request called_ is 2, so this waits for three calls and reads calls[2].
        auto calls = masks(called_ + 1);
        ASSERT_EQ(calls.size(), called_ + 1) << id;
        EXPECT_EQ(calls[called_], JsonValue::array({id, 0, "", 0, 0})) << id;
        ++called_;
        // The same request again, now asking for a promise. dump() writes id and b64 as quoted,
        // escaped literals, so a line break inside the Base64 text reaches the page as data and
        // does not split the script.
        auto r = shell.callAsync("return await window.webkit.messageHandlers.lumo.postMessage("
                                 "{op: 'segmentPerson', id: " +
                                     JsonValue(id).dump() + ", b64: " + JsonValue(b64).dump() +
                                     ", answer: 'reply'});",
                                 std::chrono::seconds(60));
        ASSERT_TRUE(r.ok()) << *r.error;
        EXPECT_EQ(r.value, JsonValue({{"ok", false}})) << id;
        // The count is already reached, so this returns at the first good reading; a callback sent
        // besides the promise would make the list longer.
        EXPECT_EQ(masks(called_).size(), called_) << "a request that asked for the promise";
        // One failure line is awaited for the callback request and one for the promise request.
        for (int request = 0; request < 2; ++request) {
            auto log = shell.waitForEvent(
                "log",
                [](const JsonValue& e) {
                    // rfind from position 0 matches a prefix only, so other log lines are passed
                    // over.
                    return e["line"].get<std::string>().rfind("[lumo] person mask failed: ", 0) ==
                           0;
                },
                std::chrono::seconds(60));
            ASSERT_TRUE(log) << id;
            EXPECT_EQ(log->data["line"], "[lumo] person mask failed: " + reason) << id;
        }
    }

    std::size_t called_ = 0;
    ShellProcess shell;
};

TEST_F(MaskE2E, PhotoOfAPersonGetsItsMask) {
    auto photo = Base64::encode(test::readFile(test::astronautPng()));
    ASSERT_TRUE(shell.post({{"op", "segmentPerson"}, {"id", "p1"}, {"b64", photo}}));
    auto calls = masks(1);
    ASSERT_EQ(calls.size(), 1u);
    // The arguments are id, success flag, Base64 PNG, width and height, the same five places that
    // a failure fills with zeros and an empty text.
    const auto& call = calls[0];
    ASSERT_EQ(call.size(), 5u);
    EXPECT_EQ(call[0], "p1");
    EXPECT_EQ(call[1], 1);
    EXPECT_EQ(call[3], 512);
    EXPECT_EQ(call[4], 512);
    auto png = Base64::decodeStrict(call[2].get<std::string>());
    ASSERT_TRUE(png);
    auto mask = test::decodeGreyPng(std::string(png->begin(), png->end()));
    ASSERT_TRUE(mask);
    EXPECT_TRUE(mask->greyEightBit);
    ASSERT_EQ(mask->width, 512);
    ASSERT_EQ(mask->height, 512);
    // The person's area (face and chest, 200 x 200 pixels) against the flag in the corner.
    auto mean = [&](int x0, int y0, int x1, int y1) {
        // Averages a box whose right and bottom edges are excluded. The index assumes rows of 512
        // pixels, which is why the size is asserted first.
        double sum = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                sum += mask->pixels[size_t(y) * 512 + x];
            }
        }
        return sum / double((x1 - x0) * (y1 - y0));
    };
    EXPECT_GT(mean(160, 80, 300, 400), 220);
    EXPECT_LT(mean(0, 0, 60, 100), 30);
    for (auto& e : shell.events("log")) {
        EXPECT_EQ(e.data["line"].get<std::string>().find("person mask failed"), std::string::npos);
    }
}

TEST_F(MaskE2E, EveryRequestWithoutAMaskGetsTheFailure) {
    auto photo = Base64::encode(test::readFile(test::astronautPng()));
    auto bomb = test::heicBomb(32, 24, 4096, 3072);
    struct Case {
        const char* id;
        std::string b64;
        const char* reason;
    };
    // All cases run in one shell, one after the other. The rocket is a readable picture and so
    // gets its own reason; the others fail as input: a line break after 64 characters, a length no
    // longer a multiple of four, bytes that are no picture, and a HEIC whose declared and coded
    // sizes disagree.
    for (const auto& c : std::vector<Case>{
             {"person", Base64::encode(test::readFile(test::rocketJpeg())), "画面里没有检测到人物"},
             {"break", photo.substr(0, 64) + "\n" + photo.substr(64), "输入图片无法解码"},
             {"length", photo.substr(0, photo.size() - 1), "输入图片无法解码"},
             {"text", Base64::encode(std::string("just some text")), "输入图片无法解码"},
             {"bomb", Base64::encode(std::string(bomb.begin(), bomb.end())), "输入图片无法解码"},
         }) {
        expectFailure(c.id, c.b64, c.reason);
    }
}

} // namespace
