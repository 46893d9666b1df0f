#include "BridgeDispatcher.h"

#include "ScriptLiteral.h"

namespace lumo::Bridge {
namespace {

template <typename... Args, typename F> void call(const F& fn, Args&&... args) {
    if (fn) {
        fn(std::forward<Args>(args)...);
    }
}

} // namespace

std::string defaultSaveName(std::chrono::system_clock::time_point now) {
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
    return "window.__lumoMaskResult && window.__lumoMaskResult(" + ScriptLiteral::js(id) +
           ",0,'',0,0)";
}

std::optional<std::string> dispatch(std::string_view name, const JsonValue& body,
                                    const BridgeRows& rows,
                                    std::chrono::system_clock::time_point now) {
    if (name != handlerName) {
        return std::nullopt;
    }
    if (!body.is_object() || body.empty()) {
        return std::nullopt;
    }
    auto op = Json::text(body, "op");
    if (!op) {
        return std::nullopt;
    }

    if (*op == "begin") {
        call(rows.begin, Json::text(body, "name").value_or(defaultSaveName(now)),
             Json::text(body, "mime").value_or("application/octet-stream"));
    } else if (*op == "chunk") {
        if (auto b64 = Json::text(body, "b64")) {
            call(rows.chunk, *b64);
        }
    } else if (*op == "end") {
        call(rows.end);
    } else if (*op == "pickPhotos") {
        call(rows.pickPhotos);
    } else if (*op == "exportLive") {
        call(rows.exportLive);
    } else if (*op == "liveBegin") {
        call(rows.liveBegin, body);
    } else if (*op == "liveChunk") {
        call(rows.liveChunk, body);
    } else if (*op == "liveEnd") {
        call(rows.liveEnd, body);
    } else if (*op == "liveFramesBegin") {
        call(rows.liveFramesBegin, body);
    } else if (*op == "liveFrame") {
        call(rows.liveFrame, body);
    } else if (*op == "liveFramesCancel") {
        call(rows.liveFramesCancel);
    } else if (*op == "liveFail") {
        call(rows.notice, std::string("实况导出失败"),
             Json::text(body, "msg").value_or("未知错误"));
    } else if (*op == "cloud") {
        call(rows.cloud, body);
    } else if (*op == "liveNote") {
        call(rows.notice, std::string("导出提示"), Json::text(body, "msg").value_or(""));
    } else if (*op == "segmentPerson") {
        call(rows.segmentPerson, Json::text(body, "id").value_or("0"), Json::text(body, "b64"));
    } else {
        return std::nullopt;
    }
    return op;
}

} // namespace lumo::Bridge
