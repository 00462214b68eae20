/*
 * Turns libsecret's asynchronous calls into blocking ones with a time limit. The caller packs the
 * account, and for a store the secret, into a shared request and queues it on a private GLib
 * context. A worker thread running that context's loop starts the call, and its callback puts the
 * answer into the request and wakes the caller. The request's mutex guards the answer between the
 * two threads. On destruction the loop is stopped and the worker joined before the context is
 * released.
 */
#include "platform/secret_store.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace korvel::platform {
namespace {

// Both the schema and the attribute table of each call use this key. Stored items are found by it,
// so under another name they would no longer match.
constexpr const char* kAccountAttribute = "account";

enum class Op { lookup, store, clear };

// One call into the Secret Service. Shared between the caller, who waits for
// it with a time-out, and the worker thread, whose callback completes it; it
// lives until both have let go, so a late answer after a time-out is harmless.
struct Request {
    Op op;
    const SecretSchema* schema;
    std::string account;
    std::string secret;  // the value to store (store only)
    std::string label;   // item label (store only)
    GCancellable* cancellable = g_cancellable_new();

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool succeeded = false;
    std::optional<std::string> value;  // lookup answer
    std::string error;                 // the Secret Service's reason

    ~Request() {
        // Secrets do not linger in freed memory.
        if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
        if (value && !value->empty()) explicit_bzero(value->data(), value->size());
        g_object_unref(cancellable);
    }

    // done is set under the same lock as the answer, so a waiter that sees it true sees the whole
    // answer too. After a time-out this may still run, with nobody waiting.
    void finish(bool ok, std::optional<std::string> v, std::string why) {
        std::lock_guard lock(mutex);
        succeeded = ok;
        value = std::move(v);
        error = std::move(why);
        done = true;
        cv.notify_all();
    }
};

using RequestRef = std::shared_ptr<Request>;

// Takes ownership of the error and frees it once its text is copied. The fallback serves a null
// error or one without a message.
std::string take_error(GError* error, const char* fallback) {
    if (!error) return fallback;
    std::string text = error->message ? error->message : fallback;
    g_error_free(error);
    return text;
}

void on_lookup(GObject*, GAsyncResult* result, gpointer data) {
    // data is the heap-allocated reference made in start_request; the unique_ptr deletes it on
    // both paths, giving up the callback's share of the request.
    std::unique_ptr<RequestRef> req(static_cast<RequestRef*>(data));
    GError* error = nullptr;
    gchar* password = secret_password_lookup_finish(result, &error);
    if (error) {
        (*req)->finish(false, std::nullopt, take_error(error, "lookup failed"));
        return;
    }
    std::optional<std::string> value;
    // No password and no error means there is no such item: the request succeeds with an empty
    // optional.
    if (password) {
        value.emplace(password);
        secret_password_free(password);  // wipes before freeing
    }
    (*req)->finish(true, std::move(value), {});
}

void on_store(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RequestRef> req(static_cast<RequestRef*>(data));
    GError* error = nullptr;
    if (secret_password_store_finish(result, &error)) (*req)->finish(true, std::nullopt, {});
    else (*req)->finish(false, std::nullopt, take_error(error, "store failed"));
}

void on_clear(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RequestRef> req(static_cast<RequestRef*>(data));
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove: success.
    secret_password_clear_finish(result, &error);
    if (error) (*req)->finish(false, std::nullopt, take_error(error, "clear failed"));
    else (*req)->finish(true, std::nullopt, {});
}

// Runs on the worker thread: starts the asynchronous call, whose callback is
// dispatched on the worker's private context.
gboolean start_request(gpointer data) {
    RequestRef& req = *static_cast<RequestRef*>(data);
    // The table has no free functions and only borrows its strings; the request keeps the account
    // text alive meanwhile.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>(kAccountAttribute), const_cast<char*>(req->account.c_str()));
    // The callback needs a reference of its own, as the one in data is deleted by drop_request_ref
    // after this function returns.
    auto* ref = new RequestRef(req);
    switch (req->op) {
        case Op::lookup: secret_password_lookupv(req->schema, attributes, req->cancellable, on_lookup, ref); break;
        case Op::store:
            secret_password_storev(req->schema, attributes, SECRET_COLLECTION_DEFAULT, req->label.c_str(),
                                   req->secret.c_str(), req->cancellable, on_store, ref);
            break;
        case Op::clear: secret_password_clearv(req->schema, attributes, req->cancellable, on_clear, ref); break;
    }
    // libsecret copies the attributes it needs before returning.
    g_hash_table_unref(attributes);
    return G_SOURCE_REMOVE;
}

void drop_request_ref(gpointer data) { delete static_cast<RequestRef*>(data); }

gboolean quit_loop(gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
}

}  // namespace

struct SecretStore::Impl {
    std::string schema_name;
    std::chrono::milliseconds timeout;
    SecretSchema schema{};
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread worker;

    Impl(std::string name, std::chrono::milliseconds t) : schema_name(std::move(name)), timeout(t) {
        // The schema points into schema_name, so an Impl must stay where it was built; SecretStore
        // keeps it on the heap.
        schema.name = schema_name.c_str();
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        // Started last, when schema, context and loop are ready. Asynchronous GLib calls deliver
        // their callbacks to the context that is thread-default where they start, hence the push;
        // without it they would go to the global default context, which this loop does not run.
        worker = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
    }

    ~Impl() {
        // The quit is queued on the context, so it still takes effect if the worker has not
        // entered the loop yet. A direct quit could come before g_main_loop_run and leave the join
        // waiting.
        g_main_context_invoke(context, quit_loop, loop);
        worker.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Hands the request to the worker and waits for its answer or the time-out.
    Status run(const RequestRef& req, std::string_view what) {
        g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, start_request, new RequestRef(req), drop_request_ref);
        std::unique_lock lock(req->mutex);
        // The predicate covers spurious wake-ups and an answer that came before the wait began.
        if (!req->cv.wait_for(lock, timeout, [&] { return req->done; })) {
            // Cancelling runs its handlers on this thread, so the mutex is released first. A store
            // that timed out may still have been carried out.
            lock.unlock();
            g_cancellable_cancel(req->cancellable);
            return fail(
                Error(fmt::format("Credential store did not answer in time ({} ms) "
                                  "while trying to {} \"{}\"",
                                  timeout.count(), what, req->account)));
        }
        if (!req->succeeded)
            return fail(
                Error(fmt::format("Credential store failed to {} \"{}\"", what, req->account), Error(req->error)));
        return ok();
    }

    RequestRef make(Op op, std::string_view account) {
        auto req = std::make_shared<Request>();
        req->op = op;
        req->schema = &schema;
        req->account = std::string(account);
        return req;
    }
};

SecretStore::SecretStore(std::string schema_name, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(std::move(schema_name), timeout)) {}

SecretStore::~SecretStore() = default;

Result<std::optional<std::string>> SecretStore::get(std::string_view account) {
    auto req = impl_->make(Op::lookup, account);
    KTRY(impl_->run(req, "read"));
    std::lock_guard lock(req->mutex);
    return std::move(req->value);
}

Status SecretStore::set(std::string_view account, std::string_view secret) {
    auto req = impl_->make(Op::store, account);
    req->secret = std::string(secret);
    req->label = fmt::format("{} ({})", impl_->schema_name, account);
    return impl_->run(req, "store");
}

Status SecretStore::remove(std::string_view account) { return impl_->run(impl_->make(Op::clear, account), "remove"); }

}  // namespace korvel::platform
