/*
 * Keeps a table of page operations and runs the matching one for each message. A message passes
 * the handler-name, dictionary and op checks, then its row's declared fields are read through
 * MessageBody into a small JSON object, which the row's handler receives. The same table also
 * produces the page's guard script, so both sides read the same field list. The Bridge functions
 * at the end build default save names and the two forms of a mask answer, script call or promise
 * value.
 */
#include "BridgeDispatcher.h"

#include "ScriptLiteral.h"

#include "platform/Base64.h"

#include <algorithm>
#include <cmath>

namespace lumo {
namespace {

// Integral numbers stay integers, as they were written in the page.
JsonValue numberValue(double v) {
    // The bound is 2^53: below it a double holds whole numbers exactly and the cast cannot
    // overflow. So 3.0 becomes 3, while 2.5, infinities and NaN stay doubles.
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.007199254740992e15) {
        return static_cast<std::int64_t>(v);
    }
    return v;
}

// The dictionary that holds the last part of a dotted key, and that part; null when a part before
// it is missing or no dictionary.
std::pair<const JsonValue*, std::string> holderOf(const JsonValue& body, std::string_view key) {
    const JsonValue* at = &body;
    std::size_t dot;
    // For "grade.size" one pass moves at to the "grade" value and leaves "size" as the key. A key
    // without dots skips the loop and is held by the body itself.
    while ((dot = key.find('.')) != std::string_view::npos) {
        if (!at->is_object()) {
            return {nullptr, {}};
        }
        auto it = at->find(std::string(key.substr(0, dot)));
        if (it == at->end()) {
            return {nullptr, {}};
        }
        at = &*it;
        key.remove_prefix(dot + 1);
    }
    return {at, std::string(key)};
}

} // namespace

std::optional<std::string> JsonMessageBody::text(const char* key) const {
    auto [holder, last] = holderOf(value_, key);
    // last is an owned string because c_str() needs a terminator, which a view into the key would
    // not promise.
    return holder ? Json::text(*holder, last.c_str()) : std::nullopt;
}

std::optional<double> JsonMessageBody::number(const char* key) const {
    auto [holder, last] = holderOf(value_, key);
    return holder ? Json::number(*holder, last.c_str()) : std::nullopt;
}

bool MessageBody::base64(const char* key,
                         const std::function<void(std::span<const std::uint8_t>)>& use) const {
    auto t = text(key);
    std::vector<std::uint8_t> bytes;
    if (!t || !Base64::decodeLenientInto(*t, bytes)) {
        return false;
    }
    // The bytes belong to this call, so use must copy whatever it keeps.
    use(bytes);
    return true;
}

bool BridgeRegistry::add(std::string op, std::vector<BridgeField> fields, Handler handler) {
    if (std::any_of(rows_.begin(), rows_.end(), [&](const Row& r) { return r.op == op; })) {
        return false;
    }
    rows_.push_back({std::move(op), std::move(fields), std::move(handler)});
    return true;
}

std::optional<std::string> BridgeRegistry::dispatch(std::string_view name, const MessageBody& body,
                                                    std::chrono::system_clock::time_point now,
                                                    MessageReply reply) const {
    if (name != Bridge::handlerName) {
        return std::nullopt;
    }
    if (!body.isObject()) {
        return std::nullopt;
    }
    // An "op" text also means the dictionary is not empty.
    auto op = body.text("op");
    if (!op) {
        return std::nullopt;
    }
    auto row = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.op == *op; });
    if (row == rows_.end()) {
        return std::nullopt;
    }
    // A single key and value pair in double braces makes an object, here {"op": ...}, not an
    // array.
    JsonValue fields = {{"op", *op}};
    for (const auto& field : row->fields) {
        if (field.type == BridgeField::Type::base64) {
            continue; // read by the handler, if at all
        }
        if (field.type == BridgeField::Type::text) {
            if (auto v = body.text(field.key)) {
                // Stored flat: a declared "grade.size" becomes one member of that full name, not a
                // nested dictionary.
                fields[field.key] = std::move(*v);
            }
        } else if (auto v = body.number(field.key)) {
            fields[field.key] = numberValue(*v);
        }
    }
    if (row->handler) {
        // fields and body are references that end with this call, so a handler finishing later
        // must copy what it needs; the reply lives on only if copied. A handler must not add rows
        // here, since growing rows_ could move the function being run.
        row->handler(BridgeCall{fields, now, std::move(reply), body});
    }
    return op;
}

std::vector<std::string> BridgeRegistry::ops() const {
    std::vector<std::string> names;
    for (const auto& r : rows_) {
        names.push_back(r.op);
    }
    return names;
}

std::string BridgeRegistry::pageGuardScript(bool wholeSwitch) const {
    JsonValue rows = JsonValue::object();
    for (const auto& r : rows_) {
        JsonValue fields = JsonValue::array();
        for (const auto& f : r.fields) {
            // Type names are those of the script's typeof, so a base64 field counts as "string".
            fields.push_back({f.key, f.type == BridgeField::Type::number ? "number" : "string"});
        }
        rows[r.op] = std::move(fields);
    }
    std::string name(Bridge::handlerName);
    // cut rebuilds nested dictionaries, so {grade: {size: 3, x: 1}} with only "grade.size"
    // declared is posted as {op, grade: {size: 3}}, the shape holderOf walks. The original
    // postMessage is captured before the locked replacement is defined.
    return R"((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers[)" +
           JsonValue(name).dump() + R"(];
  if (!handler) return;
  var proto = Object.getPrototypeOf(handler);
  var post = proto.postMessage;
  var rows = )" +
           rows.dump() + R"(;
  var has = Object.prototype.hasOwnProperty;
  var whole = false;
  function cut(body) {
    if (body === null || typeof body !== "object" || Array.isArray(body)) return null;
    var op = body.op;
    if (typeof op !== "string" || !has.call(rows, op)) return null;
    var row = rows[op], out = { op: op };
    for (var i = 0; i < row.length; i++) {
      var path = row[i][0].split("."), v = body, into = out, k;
      for (k = 0; k < path.length - 1 && v !== null && typeof v === "object"; k++) v = v[path[k]];
      if (k < path.length - 1 || v === null || typeof v !== "object") continue;
      v = v[path[k]];
      if (typeof v !== row[i][1]) continue;
      for (k = 0; k < path.length - 1; k++) {
        if (!has.call(into, path[k])) into[path[k]] = {};
        into = into[path[k]];
      }
      into[path[k]] = v;
    }
    return out;
  }
  Object.defineProperty(proto, "postMessage", {
    value: function postMessage(body) { return post.call(this, whole ? body : cut(body)); },
    writable: false, configurable: false, enumerable: true
  });)" +
           (wholeSwitch ? R"(
  window.__lumoPostWhole = function (on) { whole = !!on; };)"
                        : "") +
           R"(
})();
)";
}

namespace Bridge {

std::string defaultSaveName(std::chrono::system_clock::time_point now) {
    // floor rounds down before 1970 too: -0.5 s gives -1, where a plain cast gives 0.
    auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    return "Lumo_" + std::to_string(seconds);
}

std::string maskSuccessCall(const std::string& id, const std::string& pngBase64, int width,
                            int height) {
    // The PNG text is standard base64 of our own making and needs no escaping.
    return "window.__lumoMaskResult && window.__lumoMaskResult(" + ScriptLiteral::js(id) + ",1,'" +
           pngBase64 + "'," + std::to_string(width) + "," + std::to_string(height) + ")";
}

std::string maskFailureCall(const std::string& id) {
    // Same five arguments as the success call, with 0 as the second.
    return "window.__lumoMaskResult && window.__lumoMaskResult(" + ScriptLiteral::js(id) +
           ",0,'',0,0)";
}

bool wantsReply(const BridgeCall& call) {
    // "answer" is looked up among the copied fields, so a row must declare it as text for this to
    // be true.
    return call.reply && call.text("answer") == "reply";
}

JsonValue maskSuccessReply(const std::string& pngBase64, int width, int height) {
    return {{"ok", true}, {"b64", pngBase64}, {"width", width}, {"height", height}};
}

JsonValue maskFailureReply() {
    return {{"ok", false}};
}

} // namespace Bridge
} // namespace lumo
