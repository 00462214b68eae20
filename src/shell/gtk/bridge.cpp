// The page's bridge: calls of named commands and shell facilities, each
// answered exactly once, and events sent to the page.
#include <memory>
#include <string>

#include "shell/gtk/shell_impl.hpp"
#include "util/log.hpp"

namespace korvel::shell::gtk {

namespace {

// One call from the page waiting for its answer: WebKit's reply and the
// JavaScript context of the call's own message, in which the answer is made.
// Both references are taken, used and dropped on the main thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

}  // namespace

shell::Responder GtkShell::responder_for(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    // A Responder sends exactly once, from whichever thread answers; the send
    // only hands the text to the main loop, which owns `pending` from then on.
    return shell::Responder([pending](shell::Outcome outcome) {
        std::string envelope = outcome.ok ? "{\"ok\":true,\"value\":" + outcome.text + "}"
                                          : "{\"ok\":false,\"error\":" + json::dump(json::OJson(outcome.text)) + "}";
        run_on_main([pending, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(pending->context, envelope.c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(pending->reply);
            g_object_unref(pending->context);
            delete pending;
        });
    });
}

gboolean GtkShell::on_script_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    shell::Responder responder = responder_for(message, reply);
    // Served only while the main view shows the application's own pages.
    if (!main_view_on_app_scheme()) {
        responder.reject("Forbidden: the page is not the application's");
        return TRUE;
    }
    if (!jsc_value_is_string(message)) {
        responder.reject("malformed call");
        return TRUE;
    }
    char* text = jsc_value_to_string(message);
    auto parsed = json::parse(text ? text : "");
    g_free(text);
    if (!parsed || !parsed->is_object()) {
        responder.reject("malformed call");
        return TRUE;
    }
    const json::Json& msg = *parsed;
    const auto kind = msg.find("kind");
    if (kind == msg.end() || !kind->is_string()) {
        responder.reject("malformed call");
        return TRUE;
    }
    const json::Json args = msg.contains("args") ? msg.at("args") : json::Json(nullptr);

    if (kind->get<std::string>() == "invoke") {
        const auto name = msg.find("name");
        if (name == msg.end() || !name->is_string()) {
            responder.reject("malformed call");
            return TRUE;
        }
        shell::Call call{name->get<std::string>(), args, false, std::move(responder)};
        const bool handled = hooks_.commands && hooks_.commands(call);
        if (!handled) call.responder.reject(fmt::format("Command {} not found", call.name));
        return TRUE;
    }
    if (kind->get<std::string>() == "plugin") {
        const auto op = msg.find("op");
        if (op == msg.end() || !op->is_string()) {
            responder.reject("malformed call");
            return TRUE;
        }
        handle_plugin(op->get<std::string>(), args, std::move(responder));
        return TRUE;
    }
    responder.reject("malformed call");
    return TRUE;
}

namespace {

Result<std::vector<shell::FileFilter>> read_filters(const json::Fields& f) {
    std::vector<shell::FileFilter> out;
    const json::Json* raw = f.raw("filters");
    if (!raw || raw->is_null()) return out;
    if (!raw->is_array()) return fail(ErrorKind::Refused, "`filters` must be a list");
    for (const json::Json& item : *raw) {
        auto ff = KTRY(json::Fields::of(item, "struct DialogFilter"));
        out.push_back({KTRY(ff.req<std::string>("name")), KTRY(ff.req<std::vector<std::string>>("extensions"))});
    }
    return out;
}

// The options object of a chooser call; no options (null) read as an empty
// object. Fields keeps a reference, so the object must outlive the reading.
const json::Json& options_object(const json::Json& v) {
    static const json::Json empty = json::Json::object();
    return v.is_null() ? empty : v;
}

Result<shell::OpenDialogOptions> read_open_options(const json::Json& v) {
    auto f = KTRY(json::Fields::of(options_object(v), "struct OpenDialogOptions"));
    shell::OpenDialogOptions o;
    o.title = KTRY(f.maybe<std::string>("title"));
    o.directory = KTRY(f.maybe<bool>("directory")).value_or(false);
    o.multiple = KTRY(f.maybe<bool>("multiple")).value_or(false);
    o.default_path = KTRY(f.maybe<std::string>("defaultPath"));
    o.filters = KTRY(read_filters(f));
    return o;
}

Result<shell::SaveDialogOptions> read_save_options(const json::Json& v) {
    auto f = KTRY(json::Fields::of(options_object(v), "struct SaveDialogOptions"));
    shell::SaveDialogOptions o;
    o.title = KTRY(f.maybe<std::string>("title"));
    o.default_path = KTRY(f.maybe<std::string>("defaultPath"));
    o.filters = KTRY(read_filters(f));
    return o;
}

}  // namespace

void GtkShell::handle_plugin(const std::string& op, const json::Json& args, shell::Responder responder) {
    if (!context_.authority.allows(op, shell::kMainWindow, true)) {
        responder.reject(fmt::format("{} not allowed on window {}", op, shell::kMainWindow));
        return;
    }
    auto shared = std::make_shared<shell::Responder>(std::move(responder));

    if (op == "event:listen") {
        shared->resolve(json::OJson(next_listener_id_.fetch_add(1)));
    } else if (op == "event:unlisten") {
        shared->resolve(nullptr);
    } else if (op == "dialog:open") {
        auto options = read_open_options(args);
        if (!options) return shared->reject(options.error().top_message());
        const bool multiple = options->multiple;
        open_dialog(std::move(*options), [shared, multiple](std::optional<std::vector<std::string>> paths) {
            if (!paths || paths->empty()) return shared->resolve(nullptr);
            if (multiple) return shared->resolve(json::OJson(*paths));
            shared->resolve(json::OJson(paths->front()));
        });
    } else if (op == "dialog:save") {
        auto options = read_save_options(args);
        if (!options) return shared->reject(options.error().top_message());
        save_dialog(std::move(*options), [shared](std::optional<std::string> path) {
            shared->resolve(path ? json::OJson(*path) : json::OJson(nullptr));
        });
    } else if (op == "notification:permission" || op == "notification:request") {
        // The desktop's notification service needs no permission.
        shared->resolve(json::OJson("granted"));
    } else if (op == "notification:send") {
        auto f = json::Fields::of(args, "struct Notification");
        if (!f) return shared->reject(f.error().top_message());
        auto title = f->req<std::string>("title");
        auto body = f->opt<std::string>("body", "");
        if (!title) return shared->reject(title.error().top_message());
        if (!body) return shared->reject(body.error().top_message());
        // Without a notification service the send fails quietly.
        if (auto st = notify(*title, *body); !st)
            KLOG_DEBUG(kLogTarget, "Notification not shown: {}", st.error().top_message());
        shared->resolve(nullptr);
    } else if (op == "shell:open") {
        auto f = json::Fields::of(args, "struct OpenAddress");
        if (!f) return shared->reject(f.error().top_message());
        auto address = f->req<std::string>("address");
        if (!address) return shared->reject(address.error().top_message());
        if (auto st = open_url(*address); !st) return shared->reject(st.error().top_message());
        shared->resolve(nullptr);
    } else {
        shared->reject(fmt::format("plugin operation {} not found", op));
    }
}

namespace {

// The page's statement that dispatches one event.
std::string dispatch_of(std::string_view event, const json::OJson& payload) {
    return "d(" + json::dump(json::OJson(std::string(event))) + "," + json::dump(payload) + ");";
}

}  // namespace

void GtkShell::emit(std::string_view event, const json::OJson& payload) {
    if (events_.add(dispatch_of(event, payload))) run_on_main([this] { plan_event_delivery(); });
}

// Of the events under one key that wait for the same delivery, the page
// gets only the last.
void GtkShell::emit_latest(std::string_view event, std::string_view key, const json::OJson& payload) {
    if (events_.add(dispatch_of(event, payload), key)) run_on_main([this] { plan_event_delivery(); });
}

void GtkShell::emit_at_once(std::string_view event, const json::OJson& payload) {
    events_.add_at_once(dispatch_of(event, payload));
    // A delivery planned on a timer is brought forward; one with the page
    // plans the next when it has run.
    run_on_main([this] { plan_event_delivery(); });
}

// The next delivery of events starts when its time has come (see
// EventBatch), at once or on a timer.
void GtkShell::plan_event_delivery() {
    if (delivery_running_) return;
    const auto wait = events_.wait(EventBatch::Clock::now());
    if (delivery_timer_ != 0) {
        if (wait.count() != 0) return;  // planned already
        g_source_remove(delivery_timer_);
        delivery_timer_ = 0;
    }
    if (wait.count() == 0) return deliver_events();
    delivery_timer_ = g_timeout_add(
        static_cast<guint>(wait.count()),
        [](gpointer self) -> gboolean {
            auto* shell = static_cast<GtkShell*>(self);
            shell->delivery_timer_ = 0;
            shell->deliver_events();
            return G_SOURCE_REMOVE;
        },
        this);
}

// One batch of events to the page, dispatched in one task; the next batch
// is planned when the page has run this one. Events for a page that is not
// the application's are dropped, as they were never meant for it.
void GtkShell::deliver_events() {
    for (;;) {
        const std::string batch = events_.take(EventBatch::Clock::now());
        if (batch.empty()) return;
        if (!main_view_on_app_scheme()) continue;
        const std::string script =
            "(()=>{const i=window.__KORVEL_IPC__;if(!i)return;const d=i.__dispatch;" + batch + "})();";
        delivery_running_ = true;
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer self) {
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value) g_object_unref(value);
                if (error) g_error_free(error);
                auto* shell = static_cast<GtkShell*>(self);
                shell->delivery_running_ = false;
                shell->plan_event_delivery();
            },
            this);
        return;
    }
}

}  // namespace korvel::shell::gtk
