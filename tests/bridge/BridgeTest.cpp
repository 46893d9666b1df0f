/*
 * Checks how messages from the page become handler calls, and how native text is turned into
 * script. The literal tests pass strings to ScriptLiteral::js and compare the whole quoted result.
 * The dispatcher tests fill a BridgeRegistry with rows of op, declared fields and handler, then
 * give dispatch a handler name, a JSON body and a time. The handlers append to a vector that the
 * test reads afterwards, which shows both which row ran and which fields it received. The
 * remaining tests compare the default save name and the mask calls as exact strings.
 */
#include "bridge/BridgeDispatcher.h"
#include "bridge/ScriptLiteral.h"

#include <gtest/gtest.h>

#include <vector>

using namespace lumo;

TEST(ScriptLiteral, WritesJsonStringLiteralsWithTheSolidusEscaped) {
    // The control-character row gives its length because a plain char pointer would stop at the
    // leading NUL. The escaped slash reads back as the same character in JavaScript, but keeps
    // "</script>" from closing an inline script element. DEL, U+2028 and other non-ASCII text pass
    // through unescaped.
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

// The inputs are a byte that UTF-8 does not use, a lead byte without its continuation, an encoded
// surrogate and an overlong slash. One bad sequence empties the whole literal: the valid "ok" in
// front of \xc3 is not kept.
TEST(ScriptLiteral, InvalidUtf8GivesTheEmptyLiteral) {
    for (std::string bad : {"\xff", "ok\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        EXPECT_EQ(ScriptLiteral::js(bad), "\"\"");
    }
}

namespace {

// Records which row ran with what. The rows read the fields of the shell's table, with its
// defaults.
struct Recorder {
    // One line for each handler run with a non-empty description, in the order of the runs.
    std::vector<std::string> calls;
    // The handlers in the returned registry keep this object's address, so the Recorder must stay
    // alive and in place while the registry is used.
    BridgeRegistry rows() {
        using F = BridgeField;
        BridgeRegistry r;
        auto add = [this, &r](const char* op, std::vector<BridgeField> fields,
                              std::function<std::string(const BridgeCall&)> describe) {
            // describe is captured by copy because the handler runs after rows() has returned and
            // its parameters are gone.
            return r.add(op, std::move(fields), [this, describe](const BridgeCall& call) {
                // An empty description stands for a row that ignores the message, so nothing is
                // recorded.
                if (auto line = describe(call); !line.empty()) {
                    calls.push_back(line);
                }
            });
        };
        // Dumps the fields exactly as the handler got them, so an undeclared or wrongly typed
        // field that slipped through would change the line. The row pointer is kept as it is,
        // which works because callers pass string literals.
        auto whole = [](const char* row) {
            return [row](const BridgeCall& call) {
                return std::string(row) + " " + call.fields.dump();
            };
        };
        auto bare = [](const char* row) {
            return [row](const BridgeCall&) { return std::string(row); };
        };
        // text() yields no value for a missing field and for one that is not a string, so both
        // take the default. A name of 3 and a mime of 7 record the same line as a message with
        // neither.
        add("begin", {F::text("name"), F::text("mime")}, [](const BridgeCall& c) {
            return "begin " + c.text("name").value_or(Bridge::defaultSaveName(c.now)) + " " +
                   c.text("mime").value_or("application/octet-stream");
        });
        // Without a text b64 there is nothing to append, so the row returns an empty description.
        add("chunk", {F::text("b64")}, [](const BridgeCall& c) {
            auto b64 = c.text("b64");
            return b64 ? "chunk " + *b64 : std::string();
        });
        add("end", {}, bare("end"));
        add("pickPhotos", {}, bare("pickPhotos"));
        add("exportLive", {}, bare("exportLive"));
        add("liveBegin", {F::text("kind"), F::text("name"), F::text("source")}, whole("liveBegin"));
        add("liveChunk", {F::text("kind"), F::text("b64")}, whole("liveChunk"));
        add("liveEnd", {F::text("kind")}, whole("liveEnd"));
        add("liveFramesBegin", {F::number("n"), F::number("w"), F::number("h"), F::number("fps")},
            whole("liveFramesBegin"));
        add("liveFrame", {F::text("b64")}, whole("liveFrame"));
        add("liveFramesCancel", {}, bare("liveFramesCancel"));
        // A missing or null msg gets the fallback text here, while liveNote below falls back to an
        // empty text and its line ends at the bar.
        add("liveFail", {F::text("msg")}, [](const BridgeCall& c) {
            return "notice 实况导出失败|" + c.text("msg").value_or("未知错误");
        });
        add("cloud", {F::text("id")}, whole("cloud"));
        add("liveNote", {F::text("msg")},
            [](const BridgeCall& c) { return "notice 导出提示|" + c.text("msg").value_or(""); });
        // A numeric id such as 7 is not text, so it becomes "0" just like a missing one.
        add("segmentPerson", {F::text("id"), F::text("b64")}, [](const BridgeCall& c) {
            return "segmentPerson " + c.text("id").value_or("0") + " " +
                   c.text("b64").value_or("<none>");
        });
        return r;
    }
};

// 1700000000.7 seconds after the epoch. The fraction would show in the default name if it were
// rounded up or kept; the expected name is Lumo_1700000000.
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
        // The registry is a temporary that is gone after this statement, so the handler must have
        // run by the time dispatch returns.
        auto ran = recorder.rows().dispatch("lumo", body, at);
        // The op is returned even when its handler ignores the message: a chunk with b64 12 gives
        // "chunk" and records no call.
        EXPECT_EQ(ran, body["op"].get<std::string>()) << c.body;
        if (*c.call) {
            ASSERT_EQ(recorder.calls.size(), 1u) << c.body;
            EXPECT_EQ(recorder.calls[0], c.call) << c.body;
        } else {
            EXPECT_TRUE(recorder.calls.empty()) << c.body;
        }
    }
}

// Covers bodies that are not objects, a missing op, an op of the wrong type and unregistered
// names. "Begin" shows that ops are matched with their case. The false result tells these apart
// from a known op whose handler did nothing.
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
        EXPECT_FALSE(recorder.rows().dispatch("lumo", JsonValue::parse(b), at)) << b;
        EXPECT_TRUE(recorder.calls.empty()) << b;
    }
}

// The op is a registered one, so the handler name alone causes the refusal; case, a trailing space
// and an empty name all count as different.
TEST(BridgeDispatcher, OnlyTheLumoHandlerIsServed) {
    for (const char* name : {"Lumo", "lumo ", "", "other"}) {
        Recorder recorder;
        EXPECT_FALSE(recorder.rows().dispatch(name, {{"op", "end"}}, at));
        EXPECT_TRUE(recorder.calls.empty());
    }
}

// Calling an empty std::function throws, so dispatch has to test for it. The row still counts as
// matched and its op is returned.
TEST(BridgeDispatcher, RowsWithoutAHandlerDoNothing) {
    BridgeRegistry rows;
    rows.add("end", {}, nullptr);
    EXPECT_EQ(rows.dispatch("lumo", {{"op", "end"}}, at), "end");
}

// In the first message w is a string where a number is declared, and x and fps are undeclared, so
// n, t and op remain, with 3.0 dumped as 3. In the second, w and t have the wrong types, which
// leaves n at 2.5 and op.
TEST(BridgeDispatcher, AHandlerSeesOnlyItsDeclaredFieldsOfTheirTypes) {
    BridgeRegistry rows;
    std::vector<std::string> seen;
    rows.add("liveFramesBegin",
             {BridgeField::number("n"), BridgeField::number("w"), BridgeField::text("t")},
             [&](const BridgeCall& call) { seen.push_back(call.fields.dump()); });
    rows.dispatch(
        "lumo",
        JsonValue::parse(R"({"op":"liveFramesBegin","n":3.0,"w":"9","t":"a","x":[1,2],"fps":30})"),
        at);
    rows.dispatch("lumo", JsonValue::parse(R"({"op":"liveFramesBegin","n":2.5,"w":true,"t":null})"),
                  at);
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"n":3,"op":"liveFramesBegin","t":"a"})",
                                              R"({"n":2.5,"op":"liveFramesBegin"})"}));
}

// A dot in a declared key is a path into a nested object, and the value arrives under the full
// dotted name. In the second body size is text, and the top-level key spelled "grade.table" is not
// taken for the path. In the third, grade is an array, so neither field is found.
TEST(BridgeDispatcher, DottedKeysReadInsideDictionaries) {
    BridgeRegistry rows;
    std::vector<std::string> seen;
    rows.add("begin", {BridgeField::number("grade.size"), BridgeField::text("grade.table")},
             [&](const BridgeCall& call) { seen.push_back(call.fields.dump()); });
    for (const char* body : {R"({"op":"begin","grade":{"size":52,"table":"AA"}})",
                             R"({"op":"begin","grade":{"size":"52"},"grade.table":"AA"})",
                             R"({"op":"begin","grade":[52]})"}) {
        rows.dispatch("lumo", JsonValue::parse(body), at);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{R"({"grade.size":52,"grade.table":"AA","op":"begin"})",
                                        R"({"op":"begin"})", R"({"op":"begin"})"}));
}

// "b" is added before "a" so that a sorted list would differ from the order of registration. The
// refused second "b" leaves the first handler in place, as the last dispatch shows.
TEST(BridgeDispatcher, RowsAreTestedInTheirOrderAndAnOpIsRegisteredOnce) {
    BridgeRegistry rows;
    std::vector<std::string> ran;
    EXPECT_TRUE(rows.add("b", {}, [&](const BridgeCall&) { ran.push_back("b"); }));
    EXPECT_TRUE(rows.add("a", {}, [&](const BridgeCall&) { ran.push_back("a"); }));
    EXPECT_FALSE(rows.add("b", {}, [&](const BridgeCall&) { ran.push_back("second b"); }));
    EXPECT_EQ(rows.ops(), (std::vector<std::string>{"b", "a"}));
    rows.dispatch("lumo", {{"op", "a"}}, at);
    rows.dispatch("lumo", {{"op", "b"}}, at);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(BridgeDispatcher, DefaultSaveNameDropsTheFraction) {
    using namespace std::chrono;
    // 5700 ms is cut to 5 whole seconds; rounding would give 6.
    EXPECT_EQ(Bridge::defaultSaveName(system_clock::time_point(milliseconds(5700))), "Lumo_5");
    EXPECT_EQ(Bridge::defaultSaveName(system_clock::time_point(seconds(0))), "Lumo_0");
}

// The script tests that the function exists before calling it, so a page without it raises no
// error. Success passes 1, the mask text and the two sizes; failure passes 0, an empty text and
// zeros.
TEST(BridgeDispatcher, MaskCallsQuoteTheIdAsALiteral) {
    EXPECT_EQ(Bridge::maskSuccessCall("7", "P", 640, 480),
              "window.__lumoMaskResult && window.__lumoMaskResult(\"7\",1,'P',640,480)");
    EXPECT_EQ(Bridge::maskFailureCall("0"),
              "window.__lumoMaskResult && window.__lumoMaskResult(\"0\",0,'',0,0)");
    // The double quote in the id gets a backslash while the apostrophe stays, because the id sits
    // between double quotes.
    EXPECT_EQ(Bridge::maskFailureCall("a'b\"c"),
              "window.__lumoMaskResult && window.__lumoMaskResult(\"a'b\\\"c\",0,'',0,0)");
}
