#include "bridge/BridgeDispatcher.h"
#include "bridge/ScriptLiteral.h"

#include <gtest/gtest.h>

#include <vector>

using namespace lumo;

TEST(ScriptLiteral, WritesJsonStringLiteralsWithTheSolidusEscaped) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"line\nnext", R"("line\nnext")"},
        {"\r\t\b\f", R"("\r\t\b\f")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"</script>", R"("<\/script>")"},
        {"a//b", R"("a\/\/b")"},
        {"中文 😀", "\"中文 😀\""},
        {"\u2028", "\"\u2028\""},
        {"it's", R"("it's")"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ScriptLiteral::js(c.in), c.out) << c.in;
    }
}

TEST(ScriptLiteral, InvalidUtf8GivesTheEmptyLiteral) {
    for (std::string bad : {"\xff", "ok\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        EXPECT_EQ(ScriptLiteral::js(bad), "\"\"");
    }
}

namespace {

// Records which row ran with what.
struct Recorder {
    std::vector<std::string> calls;
    BridgeRows rows() {
        BridgeRows r;
        r.begin = [this](auto& name, auto& mime) { calls.push_back("begin " + name + " " + mime); };
        r.chunk = [this](auto& b64) { calls.push_back("chunk " + b64); };
        r.end = [this] { calls.push_back("end"); };
        r.pickPhotos = [this] { calls.push_back("pickPhotos"); };
        r.exportLive = [this] { calls.push_back("exportLive"); };
        auto whole = [this](const char* row) {
            return [this, row](const JsonValue& body) {
                calls.push_back(std::string(row) + " " + body.dump());
            };
        };
        r.liveBegin = whole("liveBegin");
        r.liveChunk = whole("liveChunk");
        r.liveEnd = whole("liveEnd");
        r.liveFramesBegin = whole("liveFramesBegin");
        r.liveFrame = whole("liveFrame");
        r.liveFramesCancel = [this] { calls.push_back("liveFramesCancel"); };
        r.notice = [this](auto& title, auto& message) {
            calls.push_back("notice " + title + "|" + message);
        };
        r.cloud = whole("cloud");
        r.segmentPerson = [this](auto& id, auto& b64) {
            calls.push_back("segmentPerson " + id + " " + b64.value_or("<none>"));
        };
        return r;
    }
};

const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000700));

} // namespace

TEST(BridgeDispatcher, RoutesEveryOpWithTheFieldsItReads) {
    struct Case {
        const char* body;
        const char* call; // "" when the message is dropped
    } cases[] = {
        {R"({"op":"begin","name":"a.png","mime":"image/png"})", "begin a.png image/png"},
        {R"({"op":"begin"})", "begin Lumo_1700000000 application/octet-stream"},
        {R"({"op":"begin","name":3,"mime":7})", "begin Lumo_1700000000 application/octet-stream"},
        {R"({"op":"chunk","b64":"QUJD\nREVG"})", "chunk QUJD\nREVG"},
        {R"({"op":"chunk"})", ""},
        {R"({"op":"chunk","b64":12})", ""},
        {R"({"op":"end","extra":1})", "end"},
        {R"({"op":"pickPhotos"})", "pickPhotos"},
        {R"({"op":"exportLive"})", "exportLive"},
        {R"({"op":"liveBegin","kind":"photo"})", R"(liveBegin {"kind":"photo","op":"liveBegin"})"},
        {R"({"op":"liveChunk"})", R"(liveChunk {"op":"liveChunk"})"},
        {R"({"op":"liveEnd"})", R"(liveEnd {"op":"liveEnd"})"},
        {R"({"op":"liveFramesBegin","n":3})", R"(liveFramesBegin {"n":3,"op":"liveFramesBegin"})"},
        {R"({"op":"liveFrame"})", R"(liveFrame {"op":"liveFrame"})"},
        {R"({"op":"liveFramesCancel"})", "liveFramesCancel"},
        {R"({"op":"liveFail"})", "notice 实况导出失败|未知错误"},
        {R"({"op":"liveFail","msg":null})", "notice 实况导出失败|未知错误"},
        {R"({"op":"liveFail","msg":"坏了"})", "notice 实况导出失败|坏了"},
        {R"({"op":"cloud","id":"1"})", R"(cloud {"id":"1","op":"cloud"})"},
        {R"({"op":"liveNote"})", "notice 导出提示|"},
        {R"({"op":"liveNote","msg":"好了"})", "notice 导出提示|好了"},
        {R"({"op":"segmentPerson"})", "segmentPerson 0 <none>"},
        {R"({"op":"segmentPerson","id":7,"b64":"AAAA"})", "segmentPerson 0 AAAA"},
        {R"({"op":"segmentPerson","id":"q","b64":false})", "segmentPerson q <none>"},
    };
    for (auto& c : cases) {
        Recorder recorder;
        auto body = JsonValue::parse(c.body);
        auto ran = Bridge::dispatch("lumo", body, recorder.rows(), at);
        EXPECT_EQ(ran, body["op"].get<std::string>()) << c.body;
        if (*c.call) {
            ASSERT_EQ(recorder.calls.size(), 1u) << c.body;
            EXPECT_EQ(recorder.calls[0], c.call) << c.body;
        } else {
            EXPECT_TRUE(recorder.calls.empty()) << c.body;
        }
    }
}

TEST(BridgeDispatcher, DropsMalformedMessages) {
    const char* bodies[] = {
        R"("begin")",
        R"(12)",
        R"(["begin"])",
        R"({})",
        R"({"op":12})",
        R"({"op":"Begin"})",
        R"({"op":"nothing"})",
        R"({"op":null})",
        R"(null)",
        R"(true)",
    };
    for (auto* b : bodies) {
        Recorder recorder;
        EXPECT_FALSE(Bridge::dispatch("lumo", JsonValue::parse(b), recorder.rows(), at)) << b;
        EXPECT_TRUE(recorder.calls.empty()) << b;
    }
}

TEST(BridgeDispatcher, OnlyTheLumoHandlerIsServed) {
    for (const char* name : {"Lumo", "lumo ", "", "other"}) {
        Recorder recorder;
        EXPECT_FALSE(Bridge::dispatch(name, {{"op", "end"}}, recorder.rows(), at));
        EXPECT_TRUE(recorder.calls.empty());
    }
}

TEST(BridgeDispatcher, RowsWithoutAHandlerDoNothing) {
    EXPECT_EQ(Bridge::dispatch("lumo", {{"op", "end"}}, BridgeRows{}, at), "end");
}

TEST(BridgeDispatcher, DefaultSaveNameDropsTheFraction) {
    using namespace std::chrono;
    EXPECT_EQ(Bridge::defaultSaveName(system_clock::time_point(milliseconds(5700))), "Lumo_5");
    EXPECT_EQ(Bridge::defaultSaveName(system_clock::time_point(seconds(0))), "Lumo_0");
}

TEST(BridgeDispatcher, MaskCallsQuoteTheIdAsALiteral) {
    EXPECT_EQ(Bridge::maskSuccessCall("7", "P", 640, 480),
              "window.__lumoMaskResult && window.__lumoMaskResult(\"7\",1,'P',640,480)");
    EXPECT_EQ(Bridge::maskFailureCall("0"),
              "window.__lumoMaskResult && window.__lumoMaskResult(\"0\",0,'',0,0)");
    EXPECT_EQ(Bridge::maskFailureCall("a'b\"c"),
              "window.__lumoMaskResult && window.__lumoMaskResult(\"a'b\\\"c\",0,'',0,0)");
}
