// E-mail notifications: one HTML e-mail per event over SMTP to the one
// recipient of the e-mail settings.
//
// An event builds its own subject and HTML body; send_notification checks
// the settings, builds a MIME message (RFC 2047 subject, base64 body in
// short lines), opens a fresh SMTP connection through libcurl and sends it.
// Sending is best effort: callers log a failure and go on.
//
// Transport rules:
// - useTls: STARTTLS before anything else, required (no fallback), with the
//   system's CA store and host-name verification.
// - Without TLS the exchange stays in clear text even when the server offers
//   STARTTLS, and the password is only handed over when the server is on a
//   loopback address; to any other server the message goes without
//   authentication, and a server that demands it refuses the send.
// - Whenever credentials are handed over the send must authenticate, with
//   PLAIN when the server offers it, else LOGIN (no other mechanism); a
//   server that authenticates neither way never receives the message.
// - Connecting and every SMTP command time out after 60 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/credential_store.hpp"
#include "store/job_store.hpp"
#include "store/settings.hpp"
#include "util/curl.hpp"
#include "util/result.hpp"

namespace korvel::notify {

struct OffloadComplete {
    std::string job_id;
    std::string job_name;
    std::vector<std::string> warnings;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    double duration_secs = 0.0;
    bool mhl_generated = false;
    // The proxies the job asked for and did not get, as the window told
    // them ("Proxy failed for {}: {}", ...).
    std::vector<std::string> failed_proxies;
};

struct OffloadFailed {
    std::string job_id;
    std::string job_name;
    std::string error;
};

struct VerificationFailed {
    std::string job_id;
    std::string job_name;
    std::vector<std::string> failed_files;
};

// One copy a job did not make good: the destination file, why, and whether
// it was made but read back different from the source (a hash mismatch) or
// never made at all (no space, a drive that left, a write or read error).
struct FailedCopy {
    std::string dest_path;
    std::string cause;
    bool hash_mismatch = false;
};

// A job that ended "completed_with_errors": the copies it did not make good,
// and the run's warnings (told when no copy failed).
struct OffloadWithErrors {
    std::string job_id;
    std::string job_name;
    std::vector<FailedCopy> failed_copies;
    std::vector<std::string> warnings;
    std::vector<std::string> failed_proxies;  // as in OffloadComplete
};

// The job id is carried by every kind and shown nowhere.
using NotifyEvent = std::variant<OffloadComplete, OffloadFailed, VerificationFailed, OffloadWithErrors>;

// "[Korvel] Offload Complete: {name} ({n} files)", "[Korvel] OFFLOAD FAILED:
// {name}", "[Korvel] Verification FAILED: {name} ({n} files)"; for a job with
// errors "[Korvel] Offload Completed With Errors: {name} ({what})", where
// what names the copies not made and the hash mismatches ("6 copies not
// made", "1 hash mismatch", both joined by ", "), or the warnings when no
// copy failed ("2 warnings"); not escaped.
std::string subject(const NotifyEvent& event);

// The HTML card of the event, one element per line.
std::string body_html(const NotifyEvent& event);

// How a job ended, as far as its e-mail is concerned.
struct JobEnd {
    std::string job_id;
    std::string job_name;
    job_store::JobStatus status = job_store::JobStatus::Failed;  // the job's final status
    std::vector<std::string> warnings;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    double duration_secs = 0.0;
    bool mhl_generated = false;
    std::vector<FailedCopy> failed_copies;    // the copies not made good, in task order
    std::vector<std::string> failed_proxies;  // the proxies asked for and not made
    // The error that ended a failed job: the mail tells its own message,
    // the text its `error` event and its answer carry.
    Error error;
};

// The e-mail that tells how a job ended, chosen by its final status:
// Completed -> OffloadComplete; CompletedWithErrors -> OffloadWithErrors
// with the failed copies and the warnings; Failed -> OffloadFailed with the
// cause; any other status (a job terminated by the user) sends none.
std::optional<NotifyEvent> notification_for(const JobEnd& end);

// The sample the test command sends: "Test Notification", 42 files, 100 GiB
// in 360 s, MHL generated, one warning.
NotifyEvent test_event();

// A mailbox of the settings: a bare address, or a display name (optionally
// in double quotes) followed by the address in angle brackets.
struct Mailbox {
    std::string name;  // empty for a bare address
    std::string address;
};

// The longest address an SMTP envelope takes, and the longest mailbox text
// (one header line).
inline constexpr std::size_t kMaxAddressLength = 254;
inline constexpr std::size_t kMaxMailboxLength = 998;

// One mailbox, or none when the text is not exactly one: a list, stray
// angle brackets, white space or control characters inside the address, an
// address without a local part or domain, an unquoted name holding , ; or ",
// an address longer than kMaxAddressLength or a text longer than
// kMaxMailboxLength.
std::optional<Mailbox> parse_mailbox(std::string_view text);

// The text without CR and LF (header values never start a new header).
std::string strip_line_breaks(std::string_view text);

// A header value as written after "Name: ": printable ASCII stays as it is;
// anything else, or a value too long for one line, becomes RFC 2047
// encoded-words (UTF-8, base64) of at most 75 characters, folded onto
// continuation lines, never splitting a character.
std::string encode_header_text(std::string_view text);

// The whole message with CRLF line ends: Date, From, To, Subject,
// Message-ID, MIME-Version, Content-Type "text/html; charset=utf-8",
// Content-Transfer-Encoding base64, then the body in lines of 76.
std::string build_message(const Mailbox& from, const Mailbox& to, std::string_view subject, std::string_view html,
                          std::chrono::system_clock::time_point date);

// Whether the password may go to `host`: always over TLS; without TLS only
// to a loopback address ("localhost", 127.0.0.0/8, ::1).
bool may_send_password(bool use_tls, std::string_view host);

// The SMTP password the sender uses (the credential store's item, else the
// legacy ".smtp_credential" file, else empty). Never fails.
std::string read_smtp_password(const std::filesystem::path& app_data_dir, CredentialStore& store);

struct SendOptions {
    // The CA bundle of the TLS upgrade; tests name their own CA here.
    curl::Tls tls;
    std::chrono::seconds timeout{60};
};

// Error messages (the cause carries the parser's or libcurl's reason):
// "SMTP host is not configured", "Email from/to addresses are not
// configured", "Invalid from address", "Invalid to address", "Failed to
// build email message", "Failed to create SMTP transport", "Failed to send
// email notification". With `enabled` false: success, nothing sent.
Status send_notification(const settings::EmailSettings& settings, const NotifyEvent& event,
                         const std::filesystem::path& app_data_dir, CredentialStore& store,
                         const SendOptions& options = {});

// send_notification of test_event().
Status send_test_email(const settings::EmailSettings& settings, const std::filesystem::path& app_data_dir,
                       CredentialStore& store, const SendOptions& options = {});

}  // namespace korvel::notify
