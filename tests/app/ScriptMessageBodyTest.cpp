/*
 * Checks that messages from a page mean the same whether they are read straight from script engine
 * values or from their JSON form, and that the page guard lets only declared fields through. One
 * small table of rows serves both halves: the reading tests dispatch messages through it and
 * compare what its handlers recorded, while the guard tests take the script it generates and run
 * it in a context with an imitation of the web view's handler. Base64 fields are compared with the
 * shared decoder in the same way. Engine objects are reference counted by hand, so each test
 * releases its values and its context.
 */
#include "app/ScriptMessageBody.h"

#include "platform/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lumo;

namespace {

// Runs the same message through a table that records what its rows were given, once read from a
// script engine value and once from its JSON form: both must give the same.
struct Reading {
    // What dispatch returned. fields keeps the dump made by the row's handler and stays empty when
    // no handler ran, so a message refused in both forms also compares equal.
    std::optional<std::string> ran;
    std::string fields;
};

// The handlers keep a reference to seen, so the string must outlive the returned registry.
BridgeRegistry table(std::string& seen) {
    BridgeRegistry r;
    auto record = [&seen](const BridgeCall& call) { seen = call.fields.dump(); };
    r.add("note", {BridgeField::text("msg")}, record);
    // A dotted name stands for a property of a nested object: "grade.size" is size inside grade,
    // not a property whose own name holds a dot.
    r.add("frames",
          {BridgeField::number("n"), BridgeField::text("b64"), BridgeField::number("grade.size"),
           BridgeField::text("grade.table")},
          record);
    return r;
}

Reading fromScript(JSCContext* context, const std::string& expression) {
    // The parentheses make a leading brace start an object literal; without them the engine would
    // parse a block. The length -1 means the text ends at its zero byte.
    JSCValue* value = jsc_context_evaluate(context, ("(" + expression + ")").c_str(), -1);
    std::string seen;
    // The body reads from the engine value, so the value is released only after dispatch has
    // returned.
    auto ran = table(seen).dispatch("lumo", ScriptMessageBody(value));
    g_object_unref(value);
    return {ran, seen};
}

Reading fromJson(const char* json) {
    std::string seen;
    auto ran = table(seen).dispatch("lumo", JsonValue::parse(json));
    return {ran, seen};
}

} // namespace

// The two readings are compared with each other, not with a fixed result, so the JSON column must
// be what the conversion really gives. That conversion drops undefined properties, turns NaN and
// Infinity into null and a Date into its text, and keeps only the elements of an array: [1] with
// an added op becomes "[1]" and must not be taken for a note.
TEST(ScriptMessageBody, ReadsWhatTheJsonFormWouldGive) {
    struct Case {
        const char* script;
        const char* json; // what the web view's JSON conversion made of it
    } cases[] = {
        {"{op: 'note', msg: 'hi'}", R"({"op":"note","msg":"hi"})"},
        {"{op: 'note', msg: 'a\\u0000b'}", "{\"op\":\"note\",\"msg\":\"a\\u0000b\"}"},
        {"{op: 'note', msg: '中文 😀'}", R"({"op":"note","msg":"中文 😀"})"},
        {"{op: 'note', msg: 5}", R"({"op":"note","msg":5})"},
        {"{op: 'note', msg: null}", R"({"op":"note","msg":null})"},
        {"{op: 'note'}", R"({"op":"note"})"},
        {"{op: 'note', msg: undefined}", R"({"op":"note"})"},
        {"{op: 'frames', n: 3, b64: 'QQ=='}", R"({"op":"frames","n":3,"b64":"QQ=="})"},
        {"{op: 'frames', n: 2.5}", R"({"op":"frames","n":2.5})"},
        {"{op: 'frames', n: NaN}", R"({"op":"frames","n":null})"},
        {"{op: 'frames', n: Infinity}", R"({"op":"frames","n":null})"},
        {"{op: 'frames', n: '3', b64: 7}", R"({"op":"frames","n":"3","b64":7})"},
        {"{op: 'frames', n: true}", R"({"op":"frames","n":true})"},
        {"{op: 12}", R"({"op":12})"},
        {"{op: 'Note'}", R"({"op":"Note"})"},
        {"{}", "{}"},
        {"['note']", R"(["note"])"},
        {"'note'", R"("note")"},
        {"12", "12"},
        {"null", "null"},
        {"true", "true"},
        {"new Date(0)", R"("1970-01-01T00:00:00.000Z")"},
        {"Object.assign([1], {op: 'note'})", "[1]"},
        {"{op: 'frames', grade: {size: 2, table: 'AA', x: 1}}",
         R"({"op":"frames","grade":{"size":2,"table":"AA","x":1}})"},
        {"{op: 'frames', grade: {size: '2', table: 3}}",
         R"({"op":"frames","grade":{"size":"2","table":3}})"},
        {"{op: 'frames', grade: null}", R"({"op":"frames","grade":null})"},
        {"{op: 'frames', grade: 'AA'}", R"({"op":"frames","grade":"AA"})"},
        {"{op: 'frames', grade: [2]}", R"({"op":"frames","grade":[2]})"},
        {"{op: 'frames', 'grade.size': 2}", R"({"op":"frames","grade.size":2})"},
    };
    JSCContext* context = jsc_context_new();
    for (auto& c : cases) {
        auto script = fromScript(context, c.script);
        auto json = fromJson(c.json);
        EXPECT_EQ(script.ran, json.ran) << c.script;
        // Comparing the recorded fields as well catches a value that is accepted in both forms but
        // read differently, such as a text holding a zero character.
        EXPECT_EQ(script.fields, json.fields) << c.script;
    }
    g_object_unref(context);
}

TEST(ScriptMessageBody, ReadsOnlyTheFieldsTheRowDeclares) {
    JSCContext* context = jsc_context_new();
    // A sparse array of ten million slots and a getter that would throw, neither of them read.
    auto r = fromScript(context, "(function () { var a = []; a.length = 1e7; var o = {op: 'note', "
                                 "msg: 'kept', big: a}; Object.defineProperty(o, 'boom', {get: "
                                 "function () { throw new Error('read'); }, enumerable: true}); "
                                 "return o; })()");
    EXPECT_EQ(r.ran, "note");
    // Neither big nor boom is declared for "note", so the record holds just the op and the
    // declared msg.
    EXPECT_EQ(r.fields, R"({"msg":"kept","op":"note"})");
    // A getter that had run would have thrown, and the context would still hold the exception.
    JSCException* exception = jsc_context_get_exception(context);
    EXPECT_EQ(exception, nullptr);
    g_object_unref(context);
}

TEST(ScriptMessageBody, Base64DecodesInTheEngineAsTheSharedDecoderDoes) {
    // All 256 byte values, so the decoded data includes zero and bytes that are not valid UTF-8.
    std::string every;
    for (int i = 0; i < 256; ++i) {
        every.push_back(static_cast<char>(i));
    }
    // A doubled backslash leaves the escape for the script engine, while a single one is already
    // resolved in the C++ literal. "Zg==" is the letter f; "Zh==" differs only in the four bits
    // left over after that byte, 0001 instead of 0000. The long text encodes 5 * 256 = 1280 bytes
    // in 1708 characters, against 344 for the single run of 256.
    const std::string texts[] = {
        "",
        "Zg==",
        "Zm8=",
        "Zm9v",
        "Zm9vYmFy",
        "Zm9vYg",
        "Zm9vY",
        "Zh==",
        "Zm9=", // leftover bits
        Base64::encode(every),
        "Zm9v\\nYmFy",
        " Zm9v\\r\\n YmE= ",
        "Zm9v*YmFy",
        "Zg==Zg==",
        "Z===",
        "Zg=a",
        "-_8=",
        "Zm9v\u00e9YmFy",
        "Zm9v\u4e2dYmFy",
        "Zm9\u0100",
        "Zm9vYmFy\u0000",
        // The engine's decoder skips ASCII white space, also around and between padding.
        "Zg= =",
        "Zg==\\n",
        "\\tZm9v\\fYmFy",
        "Zm9v\\u000bYmFy",
        "Zm9vYmFy\\u00a0",
        "Zm9vYmFy\\u3000",
        // Longer than any earlier text: the reused buffer grows.
        Base64::encode(every + every + every + every + every),
        "Zm9=",
    };
    JSCContext* context = jsc_context_new();
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // The text as a script literal: escapes stand for the characters they name.
        JSCValue* value = jsc_context_evaluate(context, ("({b64: \"" + text + "\"})").c_str(), -1);
        // A text that broke the script literal would give no object, and the comparison below
        // would then test nothing.
        ASSERT_TRUE(jsc_value_is_object(value));
        // The shared decoder must get the characters the engine sees, not the escapes in the
        // table, so the text is read back from the evaluated object. It is taken with its size
        // because it may contain a zero byte.
        JSCValue* unescaped = jsc_value_object_get_property(value, "b64");
        GBytes* utf8 = jsc_value_to_string_as_bytes(unescaped);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(utf8, &size));
        std::string asText(data, size);
        g_bytes_unref(utf8);
        g_object_unref(unescaped);

        std::vector<std::uint8_t> got;
        // The bytes are copied inside the callback, as a span does not own what it points to.
        bool ok = ScriptMessageBody(value).base64("b64", [&](std::span<const std::uint8_t> bytes) {
            got.assign(bytes.begin(), bytes.end());
        });
        auto expected = Base64::decodeLenient(asText);
        // Both decoders must agree on refusal too; the bytes are compared only when the text was
        // accepted.
        EXPECT_EQ(ok, expected.has_value());
        if (expected) {
            EXPECT_EQ(got, *expected);
        }
        g_object_unref(value);
    }
    JSCValue* value = jsc_context_evaluate(context, "({b64: 12})", -1);
    // A number and a missing property both give false, and the callback must not run for either.
    EXPECT_FALSE(ScriptMessageBody(value).base64("b64", [](auto) { ADD_FAILURE(); }));
    EXPECT_FALSE(ScriptMessageBody(value).base64("none", [](auto) { ADD_FAILURE(); }));
    g_object_unref(value);
    g_object_unref(context);
}

namespace {

// A script context with a stand-in for the web view's handler object, its method on the
// prototype as in a page; it records what reaches it in "posted".
JSCContext* pageWithHandler() {
    JSCContext* context = jsc_context_new();
    // Declared with var at the top level, posted and window stay visible to the scripts evaluated
    // later in this context. The method returns "reply" so that a test can see whether the guard
    // passes the return value on.
    g_object_unref(jsc_context_evaluate(context, R"(
        var posted = [];
        function Handler() {}
        Handler.prototype.postMessage = function (body) { posted.push(body); return "reply"; };
        var window = {webkit: {messageHandlers: {lumo: new Handler()}}};)",
                                        -1));
    // The caller owns the context and must unref it.
    return context;
}

// The JSON text an expression gives, parsed.
JsonValue evaluateJson(JSCContext* context, const char* expression) {
    // The expression must itself end in JSON.stringify: turning an object into a string directly
    // would give "[object Object]", which is not JSON.
    JSCValue* result = jsc_context_evaluate(context, expression, -1);
    char* text = jsc_value_to_string(result);
    auto parsed = JsonValue::parse(text);
    // The string is a copy owned by the caller, so it is freed here, after parsing.
    g_free(text);
    g_object_unref(result);
    return parsed;
}

} // namespace

TEST(PageGuardScript, PostsOnlyTheOpAndTheDeclaredFieldsOfTheirTypes) {
    // The table only supplies the declarations for the script here; its handlers never run, and
    // seen is there because they refer to it.
    std::string seen;
    auto rows = table(seen);
    JSCContext* context = pageWithHandler();
    // The second guard fails: once defined, the method cannot be taken over, even by a guard
    // that would offer the whole-body switch.
    for (bool whole : {false, true}) {
        // The first script installs the guard without the switch and the second asks for it. That
        // __lumoPostWhole is still undefined at the end shows that the second one changed nothing.
        g_object_unref(jsc_context_evaluate(context, rows.pageGuardScript(whole).c_str(), -1));
    }
    // Fields of the wrong type are left out while the message still goes through: b64: 7
    // disappears and n: 3 stays. A grade whose size is a text leaves nothing to send, and a
    // property literally named "grade.table" does not count as the nested one. Messages without a
    // declared op arrive as null, also "toString", a name every plain object inherits. The last
    // post arrives as {"op":"note"} and not as "replaced", so assigning a new method to the
    // prototype had no effect.
    EXPECT_EQ(evaluateJson(context, R"((function () {
        var h = window.webkit.messageHandlers.lumo, replies = [];
        var sparse = []; sparse.length = 1e7;
        replies.push(h.postMessage({op: "note", msg: "hi", x: sparse}));
        h.postMessage({op: "frames", n: 3, b64: 7, extra: "no"});
        h.postMessage({op: "frames", grade: {size: 2, table: "AA", extra: [1]}});
        h.postMessage({op: "frames", grade: {size: "2"}, "grade.table": "AA"});
        h.postMessage({op: "unknown", msg: "hi"});
        h.postMessage({op: "toString"});
        h.postMessage(sparse);
        h.postMessage("note");
        h.postMessage(null);
        h.postMessage(new Date(0));
        Handler.prototype.postMessage = function () { posted.push("replaced"); };
        h.postMessage({op: "note", msg: 5});
        return JSON.stringify({posted: posted, replies: replies,
                               switchable: typeof window.__lumoPostWhole});
    })())"),
              JsonValue::parse(R"({
        "posted": [{"op":"note","msg":"hi"}, {"op":"frames","n":3},
                   {"op":"frames","grade":{"size":2,"table":"AA"}}, {"op":"frames"}, null, null, null, null, null,
                   null, {"op":"note"}],
        "replies": ["reply"], "switchable": "undefined"})"));
    g_object_unref(context);
}

TEST(PageGuardScript, UnderAutomationWholeBodiesCanBeWatched) {
    std::string seen;
    auto rows = table(seen);
    JSCContext* context = pageWithHandler();
    // With true the script also defines __lumoPostWhole, the switch the test turns on and off.
    g_object_unref(jsc_context_evaluate(context, rows.pageGuardScript(true).c_str(), -1));
    // The same message is posted twice: extra arrives while the switch is on and is dropped once
    // it is off, so the switch acts on each post and can be undone.
    EXPECT_EQ(evaluateJson(context, R"((function () {
        var h = window.webkit.messageHandlers.lumo;
        window.__lumoPostWhole(true);
        h.postMessage({op: "note", msg: "hi", extra: 1});
        window.__lumoPostWhole(false);
        h.postMessage({op: "note", msg: "hi", extra: 1});
        return JSON.stringify(posted);
    })())"),
              JsonValue::parse(R"([{"op":"note","msg":"hi","extra":1},{"op":"note","msg":"hi"}])"));
    g_object_unref(context);
}
