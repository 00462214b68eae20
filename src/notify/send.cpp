// Sending one message over SMTP through libcurl.
#include <algorithm>
#include <cstring>

#include "notify/notify.hpp"

namespace korvel::notify {

namespace {

// Each failure before the transfer starts is reported under this text, and a failed perform under
// the next one; the underlying reason goes along as the cause.
constexpr const char* kCreateFailed = "Failed to create SMTP transport";
constexpr const char* kSendFailed = "Failed to send email notification";

// The message bytes of one transfer and how far they have been read.
struct Outgoing {
    std::string message;
    std::size_t sent = 0;
};

// libcurl calls this repeatedly to pull the upload; returning 0, once sent equals the message
// size, tells it that the message is complete. As sent only grows by n, it never passes the size
// and the subtraction cannot wrap. With 100 bytes left and room for 64, the calls return 64, 36
// and 0.
size_t read_message(char* buffer, size_t size, size_t count, void* user) {
    auto* out = static_cast<Outgoing*>(user);
    const std::size_t n = std::min(size * count, out->message.size() - out->sent);
    std::memcpy(buffer, out->message.data() + out->sent, n);
    out->sent += n;
    return n;
}

// "smtp://host:port", built by libcurl's URL parser so that a host text
// cannot smuggle in a path, a user or another scheme.
Result<std::string> smtp_url(std::string_view host, std::uint16_t port) {
    std::string h(host);
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return fail("Cannot create a URL handle");
    const std::string port_text = std::to_string(port);
    if (curl_url_set(url.get(), CURLUPART_SCHEME, "smtp", 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, h.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PORT, port_text.c_str(), 0) != CURLUE_OK)
        return fail(ErrorKind::Refused, "invalid SMTP host {}", h);
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        return fail(ErrorKind::Refused, "invalid SMTP host {}", h);
    std::string out(text);
    // libcurl allocated the text, so it is copied first and then released with curl_free.
    curl_free(text);
    return out;
}

Status configure(curl::Easy& easy, const settings::EmailSettings& settings, const SendOptions& options,
                 const std::string& url) {
    KTRY(easy.set(CURLOPT_URL, url.c_str()));
    KTRY(easy.set(CURLOPT_PROTOCOLS_STR, "smtp"));
    // CURLUSESSL_ALL makes the transfer fail when the upgrade fails; CURLUSESSL_TRY would carry on
    // in clear text.
    KTRY(easy.set(CURLOPT_USE_SSL, static_cast<long>(settings.use_tls ? CURLUSESSL_ALL : CURLUSESSL_NONE)));
    KTRY(easy.apply_tls(options.tls));
    // These two limits cover connecting and each wait for a server reply, not the sending as a
    // whole.
    KTRY(easy.set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.timeout.count())));
    KTRY(easy.set(CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(options.timeout.count())));
    return ok();
}

}  // namespace

std::string read_smtp_password(const std::filesystem::path& app_data_dir, CredentialStore& store) {
    return settings::read_smtp_password(app_data_dir, store);
}

Status send_notification(const settings::EmailSettings& settings, const NotifyEvent& event,
                         const std::filesystem::path& app_data_dir, CredentialStore& store,
                         const SendOptions& options) {
    // Tested before the other settings, so incomplete settings are no error while notifications
    // are off.
    if (!settings.enabled) return ok();
    if (settings.smtp_host.empty()) return fail(ErrorKind::Refused, "SMTP host is not configured");
    if (settings.from_address.empty() || settings.to_address.empty())
        return fail(ErrorKind::Refused, "Email from/to addresses are not configured");
    const auto from = parse_mailbox(settings.from_address);
    if (!from) return fail(Error(ErrorKind::Refused, "Invalid from address", Error("not a single mailbox")));
    const auto to = parse_mailbox(settings.to_address);
    if (!to) return fail(Error(ErrorKind::Refused, "Invalid to address", Error("not a single mailbox")));

    // libcurl gets a bare pointer to this object through CURLOPT_READDATA, so it must stay alive
    // and in place until perform returns.
    Outgoing outgoing;
    outgoing.message = build_message(*from, *to, subject(event), body_html(event), std::chrono::system_clock::now());

    auto easy = curl::Easy::create();
    if (!easy) return fail(Error(kCreateFailed, easy.error()));
    auto url = smtp_url(settings.smtp_host, settings.smtp_port);
    if (!url) return fail(Error(kCreateFailed, url.error()));
    if (Status set = configure(*easy, settings, options, *url); !set) return fail(Error(kCreateFailed, set.error()));

    // libcurl does not copy a string list, so this one has to outlive perform. It does copy the
    // sender string set below, which is why a temporary is enough there.
    curl::StringList recipients;
    Status prepared = recipients.append("<" + to->address + ">");
    if (prepared) prepared = easy->set(CURLOPT_MAIL_RCPT, recipients.get());
    if (prepared) prepared = easy->set(CURLOPT_MAIL_FROM, ("<" + from->address + ">").c_str());
    // For SMTP this flag makes libcurl send a mail; without it the recipient would only be
    // verified.
    if (prepared) prepared = easy->set(CURLOPT_UPLOAD, 1L);
    if (prepared) prepared = easy->set(CURLOPT_READFUNCTION, &read_message);
    if (prepared) prepared = easy->set(CURLOPT_READDATA, static_cast<void*>(&outgoing));
    // The password is read only when it may be handed over, so a send without authentication does
    // not wait for a keyring.
    if (prepared && may_send_password(settings.use_tls, settings.smtp_host)) {
        // With credentials set, libcurl authenticates before MAIL FROM, by
        // PLAIN or LOGIN only, and refuses a server that offers neither
        // (or no AUTH at all), whatever the user name.
        const std::string password = read_smtp_password(app_data_dir, store);
        prepared = easy->set(CURLOPT_USERNAME, settings.smtp_username.c_str());
        if (prepared) prepared = easy->set(CURLOPT_PASSWORD, password.c_str());
        if (prepared) prepared = easy->set(CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    }
    if (!prepared) return fail(Error(kCreateFailed, prepared.error()));

    if (Status sent = easy->perform(); !sent) return fail(Error(kSendFailed, sent.error()));
    return ok();
}

Status send_test_email(const settings::EmailSettings& settings, const std::filesystem::path& app_data_dir,
                       CredentialStore& store, const SendOptions& options) {
    return send_notification(settings, test_event(), app_data_dir, store, options);
}

}  // namespace korvel::notify
