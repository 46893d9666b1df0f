#pragma once

#include "platform/Json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// A message body as the dispatcher reads it: one key at a time, with the type the row wants, so
// that what a message costs is bounded by what its row reads, never by what the page put in it.
class MessageBody {
public:
    virtual ~MessageBody() = default;
    // A dictionary with text keys (not an array, not null, not a text or number).
    virtual bool isObject() const = 0;
    // The value under key when it is a text; none when missing or of another type.
    virtual std::optional<std::string> text(const char* key) const = 0;
    // The value under key when it is a number (booleans are not numbers); none otherwise.
    virtual std::optional<double> number(const char* key) const = 0;
    // The text under key decoded as base64, characters outside the alphabet skipped, handed to
    // use while it is valid. False, without a call, when there is no such text or it does not
    // decode.
    virtual bool base64(const char* key,
                        const std::function<void(std::span<const std::uint8_t>)>& use) const;
};

// A body that is already JSON (the automation's "dispatch" command, tests).
class JsonMessageBody final : public MessageBody {
public:
    explicit JsonMessageBody(const JsonValue& value) : value_(value) {}
    bool isObject() const override { return value_.is_object(); }
    std::optional<std::string> text(const char* key) const override;
    std::optional<double> number(const char* key) const override;

private:
    const JsonValue& value_;
};

// One key that a row reads, with its type. A key with dots names a value inside dictionaries of
// the message ("grade.size": the "size" of the dictionary under "grade"). A base64 field is a text
// that the handler decodes itself (BridgeCall::base64), straight from the message: it is not copied
// into the fields.
struct BridgeField {
    enum class Type { text, number, base64 };
    const char* key;
    Type type;

    static BridgeField text(const char* key) { return {key, Type::text}; }
    static BridgeField number(const char* key) { return {key, Type::number}; }
    static BridgeField base64(const char* key) { return {key, Type::base64}; }
};

// The page's promise for one message. answer() resolves it with a value, once (later answers
// are dropped); released unanswered (the last copy, on the main thread) it resolves with
// undefined. A row that makes the page wait, or answers later, keeps a copy until its work is
// done; the others let it go when they return. Empty when nobody waits (the automation).
class PageReply {
public:
    virtual ~PageReply() = default;
    virtual void answer(const JsonValue& value) = 0;
};
using MessageReply = std::shared_ptr<PageReply>;

// What a row's handler gets: "op" and the fields it declared that are present with their type
// (an absent or mistyped field is missing here, and the handler applies its default).
struct BridgeCall {
    JsonValue& fields;
    std::chrono::system_clock::time_point now;
    MessageReply reply;
    const MessageBody& body;

    // A base64 field of the row, decoded (MessageBody::base64).
    bool base64(const char* key,
                const std::function<void(std::span<const std::uint8_t>)>& use) const {
        return body.base64(key, use);
    }

    std::optional<std::string> text(const char* key) const { return Json::text(fields, key); }
};

// The operation table: one row per op name, each with the fields it reads and its handler, kept
// in the order they were added (the order of ops() and of the page's guard script). The
// dispatcher checks the envelope, reads the declared fields and calls the row of the op.
class BridgeRegistry {
public:
    using Handler = std::function<void(const BridgeCall&)>;

    // Adds a row after the others. An op already in the table is refused (false): its first row
    // would always win.
    bool add(std::string op, std::vector<BridgeField> fields, Handler handler);

    // Handles one message from the page: name is the handler it was posted to, body the posted
    // value. Malformed messages and unknown ops are dropped silently. Returns the op whose row
    // ran, or none when the message was dropped. now gives the time for defaults such as the
    // save name.
    std::optional<std::string>
    dispatch(std::string_view name, const MessageBody& body,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
             MessageReply reply = {}) const;
    std::optional<std::string>
    dispatch(std::string_view name, const JsonValue& body,
             std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const {
        return dispatch(name, JsonMessageBody(body), now);
    }

    // The ops in the order they were added.
    std::vector<std::string> ops() const;

    // A script for the page, run at document start before the page's own scripts: it makes the
    // handler's postMessage send only "op" and the fields its row reads, of their types (null for
    // a body that is no dictionary or whose op has no row). The web view converts whatever is
    // posted on the shell's main thread, item by item (a sparse array of a million empty slots
    // takes seconds), so a message is cut down where it costs only the page. With wholeSwitch,
    // window.__lumoPostWhole(on) turns the cutting off, for a test that watches what is posted.
    std::string pageGuardScript(bool wholeSwitch) const;

private:
    struct Row {
        std::string op;
        std::vector<BridgeField> fields;
        Handler handler;
    };
    std::vector<Row> rows_;
};

namespace Bridge {

// The one script message handler the page posts to.
inline constexpr std::string_view handlerName = "lumo";

// The name of a save the page gave no name: "Lumo_" and the whole seconds since 1970.
std::string defaultSaveName(std::chrono::system_clock::time_point now);

// The page callbacks of a person-mask request. The id goes in as a script literal, so any text the
// page chose comes back to it unchanged.
std::string maskSuccessCall(const std::string& id, const std::string& pngBase64, int width,
                            int height);
std::string maskFailureCall(const std::string& id);

// A page that asks with "answer": "reply" gets the answer as the value of its message's promise
// instead of through its window.__lumo… callback (which published pages keep using).
bool wantsReply(const BridgeCall& call);

// The promise values of "segmentPerson": {ok: true, b64, width, height} or {ok: false}.
JsonValue maskSuccessReply(const std::string& pngBase64, int width, int height);
JsonValue maskFailureReply();

} // namespace Bridge
} // namespace lumo
