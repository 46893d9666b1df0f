/*
 * Runs a line-based JSON protocol over a socket so that a test can drive the shell. One
 * asynchronous read is pending at a time: its callback hands the line to handle, which looks up
 * the command by name and passes it a Reply that sends the answer tagged with the request's id.
 * Events from the presenter, the log, the haptics and watched messages leave through emit on the
 * same connection, between replies. Callbacks that may run late consult the file's running
 * pointer, which start sets and the destructor clears, and do nothing once it has changed.
 * Reading, sending and command handling belong to the main thread.
 */
#include "Automation.h"

#include "ShellViewController.h"
#include "platform/Haptics.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/ui/ScriptedPresenter.h"

#include <fcntl.h>

#include <algorithm>

namespace lumo {
namespace {

// The live instance, or null. Late callbacks look here instead of keeping a pointer of their own,
// which could outlast the object.
Automation* running = nullptr;

std::optional<std::string> optionalText(const JsonValue& v, const char* key) {
    return Json::text(v, key);
}

// Keeps the key in the reply with a JSON null when there is no text, so the test finds the same
// keys each time.
JsonValue orNull(const std::optional<std::string>& s) {
    return s ? JsonValue(*s) : JsonValue(nullptr);
}

} // namespace

Automation* Automation::current() {
    return running;
}

// Returns null when the descriptor cannot be wrapped as a socket. Otherwise the caller owns the
// connection's lifetime: destroying the result ends the automation.
std::unique_ptr<Automation> Automation::start(int fd, GApplication* app,
                                              std::shared_ptr<ShellViewController> controller,
                                              std::shared_ptr<ScriptedPresenter> presenter) {
    MainQueue::requireMainThread();
    // WebKit's helper processes must not inherit the test's socket.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(fd, &error);
    if (!socket) {
        g_printerr("lumo: automation fd %d: %s\n", fd, error ? error->message : "");
        g_clear_error(&error);
        return nullptr;
    }
    std::unique_ptr<Automation> a(new Automation());
    a->app_ = app;
    a->connection_ = g_socket_connection_factory_create_connection(socket);
    // The connection holds its own reference to the socket, so the one from g_socket_new_from_fd
    // is dropped here.
    g_object_unref(socket);
    a->input_ = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(a->connection_)));
    g_data_input_stream_set_newline_type(a->input_, G_DATA_STREAM_NEWLINE_TYPE_LF);
    a->cancellable_ = g_cancellable_new();
    a->controller_ = controller;
    a->presenter_ = std::move(presenter);
    // Set before the observers are added, because emitOnMain drops an event while running is null.
    running = a.get();

    Automation* self = a.get();
    a->presenter_->onEvent = [self](const JsonValue& event) { self->emit(event); };
    // Observations from the main thread go out at once, so that they keep their order with the
    // replies; those from other threads hop to it.
    auto emitOnMain = [](JsonValue event) {
        if (MainQueue::isMainThread()) {
            if (running) {
                running->emit(event);
            }
            return;
        }
        // Checks running again when the queued task executes: the instance may have been destroyed
        // since the event was queued. The task captures only the event for the same reason.
        MainQueue::async([event = std::move(event)] {
            if (running) {
                running->emit(event);
            }
        });
    };
    a->logToken_ = Log::addObserver([emitOnMain](Log::Level level, const std::string& line) {
        emitOnMain({{"event", "log"}, {"line", line}, {"level", Log::name(level)}});
    });
    a->hapticToken_ = Haptics::addObserver([emitOnMain](HapticStyle style) {
        emitOnMain({{"event", "haptic"}, {"style", Haptics::name(style)}});
    });
    // The command table is filled before the first read is queued, so no request can meet an empty
    // table.
    a->registerBuiltins();
    a->readNext();
    return a;
}

// Clearing running comes first, so that events already queued and a read completing late find
// nothing to act on. The presenter's callback holds a raw pointer to this object and must be reset
// here, since the presenter is shared and may live on.
Automation::~Automation() {
    MainQueue::requireMainThread();
    if (running == this) {
        running = nullptr;
    }
    Log::removeObserver(logToken_);
    Haptics::removeObserver(hapticToken_);
    if (presenter_) {
        presenter_->onEvent = nullptr;
    }
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    g_object_unref(input_);
    g_io_stream_close(G_IO_STREAM(connection_), nullptr, nullptr);
    g_object_unref(connection_);
}

// Queues a single read; its callback queues the next after handling the line. Requests are
// therefore started in the order they arrive, and the stream never has two reads outstanding,
// which GIO would refuse.
void Automation::readNext() {
    g_data_input_stream_read_line_async(
        input_, G_PRIORITY_DEFAULT, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            gsize length = 0;
            char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result,
                                                              &length, &error);
            // Cancellation comes from the destructor, so by now the instance may be gone and
            // nothing of it may be touched.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                g_clear_error(&error);
                return;
            }
            Automation* self = running;
            if (!self) {
                g_free(line);
                g_clear_error(&error);
                return;
            }
            // A null line means end of stream or a read error; both end the application.
            if (!line) {
                // The test went away: so does the shell.
                g_clear_error(&error);
                g_application_quit(self->app_);
                return;
            }
            std::string text(line, length);
            g_free(line);
            self->handle(text);
            // A command may have led to the instance's destruction, so self is only compared here,
            // and used only if it is still the live one.
            if (running == self) {
                self->readNext();
            }
        },
        nullptr);
}

void Automation::send(const JsonValue& message) {
    // Compact output escapes line breaks inside strings, so the added newline is the only one and
    // marks the end of the message. The replace handler turns invalid UTF-8, say from a log line,
    // into U+FFFD where dump would otherwise throw.
    std::string line = message.dump(-1, ' ', false, JsonValue::error_handler_t::replace) + "\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection_));
    // Blocks until the whole line is written or the write fails, so messages go out in call order
    // and never interleave.
    g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

void Automation::emit(const JsonValue& event) {
    MainQueue::requireMainThread();
    send(event);
}

// A second registration under the same name replaces the first.
void Automation::addCommand(const std::string& name, Command command) {
    MainQueue::requireMainThread();
    commands_[name] = std::move(command);
}

void Automation::handle(const std::string& line) {
    // With exceptions turned off, malformed text gives a discarded value. That error carries no
    // "reply" key, as there is no id to echo.
    auto request = JsonValue::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        send({{"error", "not a JSON object"}});
        return;
    }
    JsonValue id = request.contains("id") ? request["id"] : JsonValue(nullptr);
    // May be copied and called after handle has returned, as the script commands do. An answer
    // that is not an object is wrapped: 5 for id 7 goes out as {"value":5,"reply":7}.
    Reply reply = [this, id](JsonValue answer) {
        if (!answer.is_object()) {
            answer = {{"value", answer}};
        }
        answer["reply"] = id;
        if (running == this) {
            send(answer);
        }
    };
    auto cmd = optionalText(request, "cmd");
    auto it = cmd ? commands_.find(*cmd) : commands_.end();
    if (it == commands_.end()) {
        reply({{"error", "unknown command"}});
        return;
    }
    it->second(request, reply);
}

void Automation::registerBuiltins() {
    auto withController =
        [this](std::function<void(ShellViewController&, const JsonValue&, Reply)> fn) -> Command {
        return [this, fn](const JsonValue& request, Reply reply) {
            // The lock keeps the controller alive during fn only, so an answer that comes later
            // must not rely on the reference.
            auto controller = controller_.lock();
            if (!controller || !controller->web()) {
                reply({{"error", "no web view"}});
                return;
            }
            fn(*controller, request, std::move(reply));
        };
    };
    auto evalReply = [](Reply reply) {
        return [reply](Result<std::optional<JsonValue>> result) {
            if (!result) {
                reply({{"result", nullptr}, {"error", result.error()}});
                return;
            }
            // A script without a result gives null for both keys, so "error" is what tells failure
            // from an empty result.
            reply({{"result", *result ? **result : JsonValue(nullptr)}, {"error", nullptr}});
        };
    };

    addCommand("eval",
               withController([evalReply](ShellViewController& c, const JsonValue& r, Reply reply) {
                   c.web()->evaluateDetailed(optionalText(r, "script").value_or(""),
                                             evalReply(std::move(reply)));
               }));
    addCommand("callAsync",
               withController([evalReply](ShellViewController& c, const JsonValue& r, Reply reply) {
                   c.web()->callAsync(optionalText(r, "body").value_or(""),
                                      evalReply(std::move(reply)));
               }));
    // The page posts body to the handler "lumo", as its own scripts do.
    addCommand("post",
               withController([evalReply](ShellViewController& c, const JsonValue& r, Reply reply) {
                   JsonValue body = r.contains("body") ? r["body"] : JsonValue(nullptr);
                   // The body becomes a literal in the script, in pure ASCII. The trailing
                   // undefined replaces postMessage's own return value as the script's result.
                   std::string script = "window.webkit.messageHandlers.lumo.postMessage(" +
                                        body.dump(-1, ' ', true) + ");undefined";
                   c.web()->evaluateDetailed(script, evalReply(std::move(reply)));
               }));
    // Straight into the dispatcher, under any handler name.
    addCommand("dispatch",
               withController([](ShellViewController& c, const JsonValue& r, Reply reply) {
                   c.didReceiveScriptMessage(optionalText(r, "name").value_or(""),
                                             r.contains("body") ? r["body"] : JsonValue(nullptr));
                   reply(JsonValue::object());
               }));
    addCommand("answerAlert", [this](const JsonValue& r, Reply reply) {
        reply({{"ok", presenter_->answerAlert(optionalText(r, "title").value_or(""))}});
    });
    addCommand("respond", [this](const JsonValue& r, Reply reply) {
        reply({{"ok", presenter_->respond(r.contains("answer") ? r["answer"] : JsonValue())}});
    });
    addCommand("dismiss", [this](const JsonValue&, Reply reply) {
        reply({{"ok", presenter_->dismiss()}});
    });
    addCommand("state",
               withController([this](ShellViewController& c, const JsonValue&, Reply reply) {
                   WebKitWebView* view = c.web()->view();
                   const char* uri = webkit_web_view_get_uri(view);
                   auto current = presenter_->current();
                   reply({{"presenting", presenter_->isPresenting()},
                          {"current", current ? *current : JsonValue(nullptr)},
                          {"loadedPageSHA", orNull(c.loadedPageSHA())},
                          {"url", uri ? JsonValue(uri) : JsonValue(nullptr)},
                          {"canGoBack", static_cast<bool>(webkit_web_view_can_go_back(view))}});
               }));
    // The back gesture's action with a measured pan: {"state":"ended","tx","ty","vx","vy"}.
    addCommand("edgePan",
               withController([](ShellViewController& c, const JsonValue& r, Reply reply) {
                   EdgePan pan;
                   auto state = optionalText(r, "state").value_or("ended");
                   // A missing or unknown state counts as ended, and missing numbers as 0:
                   // {"tx":120} is a finished pan of 120 across with no velocity.
                   pan.state = state == "began"       ? EdgePan::State::began
                               : state == "changed"   ? EdgePan::State::changed
                               : state == "cancelled" ? EdgePan::State::cancelled
                               : state == "failed"    ? EdgePan::State::failed
                                                      : EdgePan::State::ended;
                   pan.translationX = Json::number(r, "tx").value_or(0);
                   pan.translationY = Json::number(r, "ty").value_or(0);
                   pan.velocityX = Json::number(r, "vx").value_or(0);
                   pan.velocityY = Json::number(r, "vy").value_or(0);
                   c.handleEdgePan(pan);
                   // Applies the gesture's rule to the same pan separately; it reports the
                   // decision, not whether the page went back.
                   reply({{"passed", BackGesture::shouldGoBack(pan)}});
               }));
    // Reports every message the dispatcher receives as {"event":"message","name","body"}.
    addCommand(
        "observeMessages",
        withController([this](ShellViewController& c, const JsonValue& r, Reply reply) {
            bool on = Json::boolean(r, "on").value_or(true);
            // The page's guard sends whole bodies while they are watched.
            c.web()->evaluate(std::string("window.__lumoPostWhole && window.__lumoPostWhole(") +
                              (on ? "true" : "false") + ")");
            if (on) {
                c.setMessageObserver([this](std::string_view name, const JsonValue& body) {
                    emit({{"event", "message"}, {"name", std::string(name)}, {"body", body}});
                });
            } else {
                c.setMessageObserver(nullptr);
            }
            reply(JsonValue::object());
        }));
    addCommand("offerHotUpdate",
               withController([](ShellViewController& c, const JsonValue&, Reply reply) {
                   c.offerHotUpdate();
                   reply(JsonValue::object());
               }));
    // Watches the main loop for stalls: {"on":true} starts a 2 ms timer that records the longest
    // gap between its ticks; {"on":false} stops it and replies {"longestGapMs"}.
    struct LoopWatch {
        // Zero while no timer is installed; GLib's source ids are always greater.
        guint source = 0;
        gint64 last = 0;
        gint64 longest = 0;
        void note() {
            gint64 now = g_get_monotonic_time();
            // In microseconds. Ticks at 0, 2000 and 52000 leave 50000, which is reported as 50 ms.
            longest = std::max(longest, now - last);
            last = now;
        }
    };
    auto watch = std::make_shared<LoopWatch>();
    addCommand("mainLoopWatch", [watch](const JsonValue& r, Reply reply) {
        // Either form of the command stops a running timer first, so a repeated "on" starts a
        // fresh measurement.
        if (watch->source) {
            g_source_remove(watch->source);
            watch->source = 0;
            // Counts the time since the last tick, so a stall just before the stop is not lost.
            watch->note();
        }
        if (!Json::boolean(r, "on").value_or(true)) {
            reply({{"longestGapMs", watch->longest / 1000.0}});
            return;
        }
        watch->last = g_get_monotonic_time();
        watch->longest = 0;
        // The timer owns a heap copy of the shared pointer, which keeps the record alive without
        // the command table. Removing the source runs the destroy callback that frees it.
        watch->source = g_timeout_add_full(
            G_PRIORITY_DEFAULT, 2,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<LoopWatch>*>(data))->note();
                return G_SOURCE_CONTINUE;
            },
            new std::shared_ptr<LoopWatch>(watch),
            +[](gpointer data) { delete static_cast<std::shared_ptr<LoopWatch>*>(data); });
        reply(JsonValue::object());
    });
    addCommand("quit", [this](const JsonValue&, Reply reply) {
        // Sending is synchronous, so the reply is written before the loop is told to end.
        reply(JsonValue::object());
        g_application_quit(app_);
    });
}

} // namespace lumo
