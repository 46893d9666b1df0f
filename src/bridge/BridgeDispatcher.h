#pragma once

#include "platform/Json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

// What each row of the bridge's operation table does. The dispatcher checks the envelope, reads the
// fields it owns with their defaults and calls the row; the shell wires the rows to the subsystems.
// An empty member makes its row do nothing.
struct BridgeRows {
    std::function<void(const std::string& name, const std::string& mime)> begin;
    std::function<void(const std::string& b64)> chunk;
    std::function<void()> end;
    std::function<void()> pickPhotos;
    std::function<void()> exportLive;
    std::function<void(const JsonValue& body)> liveBegin;
    std::function<void(const JsonValue& body)> liveChunk;
    std::function<void(const JsonValue& body)> liveEnd;
    std::function<void(const JsonValue& body)> liveFramesBegin;
    std::function<void(const JsonValue& body)> liveFrame;
    std::function<void()> liveFramesCancel;
    // "liveFail" and "liveNote": an alert with one "好" action.
    std::function<void(const std::string& title, const std::string& message)> notice;
    std::function<void(const JsonValue& body)> cloud;
    // b64 is none when the page sent no "b64" text.
    std::function<void(const std::string& id, const std::optional<std::string>& b64)> segmentPerson;
};

namespace Bridge {

// The one script message handler the page posts to.
inline constexpr std::string_view handlerName = "lumo";

// Handles one message from the page: name is the handler it was posted to, body the posted value.
// Malformed messages and unknown ops are dropped silently. Returns the op whose row ran, or none
// when the message was dropped. now gives the time for the default save name.
std::optional<std::string>
dispatch(std::string_view name, const JsonValue& body, const BridgeRows& rows,
         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The name of a save the page gave no name: "Lumo_" and the whole seconds since 1970.
std::string defaultSaveName(std::chrono::system_clock::time_point now);

// The page callbacks of a person-mask request. The id goes in as a script literal, so any text the
// page chose comes back to it unchanged.
std::string maskSuccessCall(const std::string& id, const std::string& pngBase64, int width,
                            int height);
std::string maskFailureCall(const std::string& id);

} // namespace Bridge
} // namespace lumo
