// The e-mail's contents: subjects, HTML bodies, mailboxes and the MIME
// message around them.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "notify/notify.hpp"
#include "util/host.hpp"
#include "util/text.hpp"

namespace korvel::notify {

namespace {

using text::trim;

// These style constants go between the double quotes of style attributes, so none of them may hold
// a double quote itself.
constexpr const char* kCardStyle =
    "font-family:-apple-system,BlinkMacSystemFont,sans-serif;max-width:600px;margin:0 auto;background:#1a1a2e;"
    "color:#e0e0e0;border-radius:12px;overflow:hidden;";
constexpr const char* kFooterStyle =
    "padding:12px 24px;background:#16213e;text-align:center;font-size:12px;color:#666;";
constexpr const char* kLabelCell = "padding:8px 0;color:#9e9e9e;";
constexpr const char* kValueCell = "padding:8px 0;text-align:right;";
// Caps the lists made by failed_proxies_block, verification_body and item_list. With 23 failures,
// 20 are listed and the last line reads "... and 3 more".
constexpr std::size_t kListedFailures = 20;

// Joins several lambdas into one callable, from which std::visit picks the overload for the
// event's type. An event type without a matching lambda does not compile, so a new one has to be
// handled in both subject() and body_html().
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The shared frame: band with title, content block (lines already indented)
// and footer.
std::string frame(std::string_view band_colour, std::string_view title, std::string_view job_name,
                  std::string_view content) {
    // Of the arguments only job_name is escaped here. The colour and title are fixed strings from
    // the callers, and content is finished HTML: callers must escape any outside text in it first,
    // since escaping it here would destroy the tags.
    return fmt::format(
        "<div style=\"{}\">\n"
        "  <div style=\"background:{};padding:20px 24px;\">\n"
        "    <h2 style=\"margin:0;color:#fff;\">{}</h2>\n"
        "  </div>\n"
        "  <div style=\"padding:24px;\">\n"
        "    <h3 style=\"margin:0 0 16px;\">{}</h3>\n"
        "{}\n"
        "  </div>\n"
        "  <div style=\"{}\">\n"
        "    Korvel\n"
        "  </div>\n"
        "</div>",
        kCardStyle, band_colour, title, text::html_escape(job_name), content, kFooterStyle);
}

// Neither argument is escaped. The callers pass fixed labels and formatted figures; free text
// would have to go through html_escape first.
std::string table_row(std::string_view label, std::string_view value) {
    return fmt::format("      <tr><td style=\"{}\">{}</td><td style=\"{}\">{}</td></tr>", kLabelCell, label, kValueCell,
                       value);
}

std::string speed_text(std::uint64_t total_bytes, double duration_secs) {
    // Written as a negation so that NaN is caught along with zero and negative durations, before
    // the division.
    if (!(duration_secs > 0.0)) return "N/A";
    return text::format_bytes(text::whole_seconds(static_cast<double>(total_bytes) / duration_secs)) + "/s";
}

// The proxies a job did not get, as a block of the card (empty when none).
std::string failed_proxies_block(const std::vector<std::string>& failed) {
    if (failed.empty()) return "";
    std::string out = fmt::format(
        "<div style=\"margin-top:16px;padding:12px;background:#fff3e0;border-radius:8px;\">"
        "<strong>Proxies not made ({}):</strong><ul>",
        failed.size());
    // The heading above gives the full number, while the list stops at the cap.
    for (std::size_t i = 0; i < failed.size() && i < kListedFailures; ++i)
        out += fmt::format("<li style=\"color:#ff9800;\">{}</li>", text::html_escape(failed[i]));
    if (failed.size() > kListedFailures)
        out += fmt::format("<li>... and {} more</li>", failed.size() - kListedFailures);
    return out + "</ul></div>";
}

std::string complete_body(const OffloadComplete& e) {
    std::string warnings;
    if (!e.warnings.empty()) {
        warnings =
            "<div style=\"margin-top:16px;padding:12px;background:#fff3e0;border-radius:8px;\">"
            "<strong>Warnings:</strong><ul>";
        // Warnings are listed in full here; the cap of kListedFailures does not apply.
        for (const std::string& w : e.warnings)
            warnings += fmt::format("<li style=\"color:#ff9800;\">{}</li>", text::html_escape(w));
        warnings += "</ul></div>";
    }
    // Without a manifest the badge is empty, and its div stays in the card with nothing in it.
    const std::string badge = e.mhl_generated
                                  ? "<span style=\"background:#3f51b5;color:#fff;padding:2px 8px;border-radius:4px;"
                                    "font-size:12px;\">MHL Generated</span>"
                                  : "";
    const std::string content = fmt::format(
        "    <table style=\"width:100%;border-collapse:collapse;\">\n"
        "{}\n{}\n{}\n{}\n"
        "    </table>\n"
        "    <div style=\"margin-top:16px;\">{}</div>\n"
        "    {}{}",
        table_row("Files", std::to_string(e.total_files)), table_row("Total Size", text::format_bytes(e.total_bytes)),
        table_row("Duration", text::format_duration(e.duration_secs)),
        table_row("Avg Speed", speed_text(e.total_bytes, e.duration_secs)), badge, warnings,
        failed_proxies_block(e.failed_proxies));
    return frame("#4caf50", "Offload Complete", e.job_name, content);
}

std::string failed_body(const OffloadFailed& e) {
    const std::string content = fmt::format(
        "    <div style=\"background:#3e1a1a;padding:16px;border-radius:8px;border-left:4px solid #f44336;\">\n"
        "      <strong>Error:</strong><br/>{}\n"
        "    </div>\n"
        "    <p style=\"margin-top:16px;color:#ff9800;\">Please check the Korvel application for details and "
        "consider restarting the offload.</p>",
        text::html_escape(e.error));
    return frame("#f44336", "Offload FAILED", e.job_name, content);
}

std::string verification_body(const VerificationFailed& e) {
    std::string items;
    // Each item brings its own leading line break, because the template puts the list directly
    // after the opening tag. The number in the sentence above the list comes from the whole
    // vector, not from the items shown.
    for (std::size_t i = 0; i < e.failed_files.size() && i < kListedFailures; ++i)
        items += fmt::format("\n<li><code>{}</code></li>", text::html_escape(e.failed_files[i]));
    if (e.failed_files.size() > kListedFailures)
        items += fmt::format("<li>... and {} more</li>", e.failed_files.size() - kListedFailures);
    const std::string content = fmt::format(
        "    <p>{} file(s) failed hash verification:</p>\n"
        "    <ul style=\"background:#2a2a3e;padding:16px 32px;border-radius:8px;font-size:13px;\">{}\n"
        "    </ul>\n"
        "    <p style=\"color:#f44336;margin-top:16px;\"><strong>Action Required:</strong> Do NOT eject the source "
        "card. Re-run verification or re-copy affected files.</p>",
        e.failed_files.size(), items);
    return frame("#ff9800", "Verification FAILED", e.job_name, content);
}

// "1 copy" / "{n} copies", and the like.
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
    // Zero takes the plural form, as in "0 copies".
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// A list of at most 20 items (already escaped), each on its own line, and
// "... and {} more" after them.
std::string item_list(const std::vector<std::string>& items) {
    std::string out = "    <ul style=\"background:#2a2a3e;padding:16px 32px;border-radius:8px;font-size:13px;\">";
    for (std::size_t i = 0; i < items.size() && i < kListedFailures; ++i) out += "\n<li>" + items[i] + "</li>";
    if (items.size() > kListedFailures) out += fmt::format("<li>... and {} more</li>", items.size() - kListedFailures);
    return out + "\n    </ul>\n";
}

std::string with_errors_body(const OffloadWithErrors& e) {
    // Failed copies are split by hash_mismatch, since a copy that is missing and a copy that
    // differs get separate headings. Path and cause are escaped while the item is built, because
    // item_list inserts its items unchanged.
    std::vector<std::string> not_made, mismatched;
    for (const FailedCopy& c : e.failed_copies)
        (c.hash_mismatch ? mismatched : not_made)
            .push_back(fmt::format("<code>{}</code>: {}", text::html_escape(c.dest_path), text::html_escape(c.cause)));
    std::string content;
    if (!not_made.empty())
        content += fmt::format("    <p>{} not made:</p>\n", counted(not_made.size(), "copy was", "copies were")) +
                   item_list(not_made);
    if (!mismatched.empty())
        content += fmt::format("    <p>{} hash verification (the copy differs from the source):</p>\n",
                               counted(mismatched.size(), "copy failed", "copies failed")) +
                   item_list(mismatched);
    // Warnings are shown only when no copy failed; otherwise the failed copies explain the
    // outcome. with_errors_summary makes the same choice for the subject line, so the two should
    // change together.
    if (e.failed_copies.empty() && !e.warnings.empty()) {
        std::vector<std::string> warnings;
        for (const std::string& w : e.warnings) warnings.push_back(text::html_escape(w));
        content +=
            fmt::format("    <p>The offload ended with {}:</p>\n", counted(warnings.size(), "warning", "warnings")) +
            item_list(warnings);
    }
    // Independent of the cases above: missing proxies are reported beside failed copies as well as
    // beside warnings.
    if (!e.failed_proxies.empty()) content += "    " + failed_proxies_block(e.failed_proxies) + "\n";
    content +=
        "    <p style=\"color:#f44336;margin-top:16px;\"><strong>Action Required:</strong> Do NOT eject the source "
        "card. Re-copy the affected files.</p>";
    return frame("#ff9800", "Offload Completed With Errors", e.job_name, content);
}

// What failed, for the subject line.
std::string with_errors_summary(const OffloadWithErrors& e) {
    const auto mismatches =
        static_cast<std::size_t>(std::count_if(e.failed_copies.begin(), e.failed_copies.end(),
                                               [](const FailedCopy& c) { return c.hash_mismatch; }));
    // What is not a mismatch counts as not made, the same split as in the body. Three failed
    // copies with one mismatch give "2 copies not made, 1 hash mismatch".
    const std::size_t not_made = e.failed_copies.size() - mismatches;
    std::vector<std::string> parts;
    if (not_made > 0) parts.push_back(counted(not_made, "copy", "copies") + " not made");
    if (mismatches > 0) parts.push_back(counted(mismatches, "hash mismatch", "hash mismatches"));
    if (parts.empty()) parts.push_back(counted(e.warnings.size(), "warning", "warnings"));
    return fmt::format("{}", fmt::join(parts, ", "));
}

bool valid_address(std::string_view address) {
    // A longer address fits no SMTP envelope.
    if (address.size() > kMaxAddressLength) return false;
    // Together with the next two checks this asks for exactly one "@" with text on both sides: the
    // last one is found, and then none may stand before it.
    const auto at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
    if (address.substr(0, at).find('@') != std::string_view::npos) return false;
    // Read as unsigned so that bytes from 0x80 up do not turn negative and fail the comparison
    // with 0x20. Addresses outside ASCII pass this loop and are checked as UTF-8 at the end.
    for (unsigned char c : address) {
        if (c <= 0x20 || c == 0x7f) return false;
        // These characters delimit addresses in a header or an SMTP command. Refusing them also
        // rules out quoted local parts and bracketed IP addresses.
        if (std::string_view("<>()[]\\,;:\"").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return text::is_valid_utf8(address);
}

// The display name of "Name <addr>": a quoted string (backslash escapes) or
// plain words without the characters that would make the text a list.
std::optional<std::string> display_name(std::string_view raw) {
    const std::string_view name = trim(raw);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < name.size(); ++i) {
            // A backslash is dropped and the character after it taken literally, so "Ann \"Bo\"
            // Lee" yields Ann "Bo" Lee. A bare quote inside would end the string early, so it
            // makes the name invalid.
            if (name[i] == '\\' && i + 2 < name.size()) out += name[++i];
            else if (name[i] == '"') return std::nullopt;
            else out += name[i];
        }
        return out;
    }
    if (name.find_first_of(",;\"<>") != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters, padding
    // included.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes become one 24-bit number, cut into four 6-bit indexes. Without the casts, a
        // byte from 0x80 up could be sign-extended and overwrite the bits of its neighbours.
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += kBase64[(n >> 6) & 63];
        out += kBase64[n & 63];
    }
    // One byte left over gives two characters and "==", two bytes give three characters and "=".
    // "Hi" is 0x4869, held as 0x486900, with the indexes 18, 6 and 36: "SGk=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64[(n >> 18) & 63];
        out += kBase64[(n >> 12) & 63];
        out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool plain_header_text(std::string_view text) {
    // Text containing "=?" is encoded even if it is plain ASCII, since a mail reader could take it
    // for an encoded word and decode it.
    if (text.size() > 66 || text.find("=?") != std::string_view::npos) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

std::string mailbox_header(const Mailbox& m) {
    if (m.name.empty()) return m.address;
    bool ascii = true;
    // A control character also clears the flag, so such a name is never put into a quoted string.
    for (unsigned char c : m.name) ascii = ascii && c >= 0x20 && c <= 0x7e;
    if (ascii && m.name.size() <= 60) {
        std::string quoted = "\"";
        // The reverse of what display_name undoes: quotes and backslashes get a backslash in
        // front, so a name read by parse_mailbox comes out with the same meaning.
        for (char c : m.name) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        return quoted + "\" <" + m.address + ">";
    }
    return encode_header_text(m.name) + " <" + m.address + ">";
}

std::string rfc5322_date(std::chrono::system_clock::time_point t) {
    // Day and month names are fixed in English because the header demands them; strftime would
    // follow the process's locale.
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // Broken down as UTC, which is what the literal +0000 in the format claims. The epoch itself
    // comes out as "Thu, 01 Jan 1970 00:00:00 +0000".
    gmtime_r(&secs, &tm);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday % 7], tm.tm_mday,
                       kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string subject(const NotifyEvent& event) {
    // The job name goes in unescaped, as a subject is plain text and not HTML. Line breaks are
    // removed and other characters encoded later, in build_message.
    return std::visit(Overloaded{
                          [](const OffloadComplete& e) {
                              return fmt::format("[Korvel] Offload Complete: {} ({} files)", e.job_name, e.total_files);
                          },
                          [](const OffloadFailed& e) { return fmt::format("[Korvel] OFFLOAD FAILED: {}", e.job_name); },
                          [](const VerificationFailed& e) {
                              return fmt::format("[Korvel] Verification FAILED: {} ({} files)", e.job_name,
                                                 e.failed_files.size());
                          },
                          [](const OffloadWithErrors& e) {
                              return fmt::format("[Korvel] Offload Completed With Errors: {} ({})", e.job_name,
                                                 with_errors_summary(e));
                          },
                      },
                      event);
}

std::string body_html(const NotifyEvent& event) {
    return std::visit(Overloaded{
                          [](const OffloadComplete& e) { return complete_body(e); },
                          [](const OffloadFailed& e) { return failed_body(e); },
                          [](const VerificationFailed& e) { return verification_body(e); },
                          [](const OffloadWithErrors& e) { return with_errors_body(e); },
                      },
                      event);
}

std::optional<NotifyEvent> notification_for(const JobEnd& end) {
    using job_store::JobStatus;
    // The event structs are filled by position here and below, so the order of the values must
    // follow the order of their members.
    if (end.status == JobStatus::Completed)
        return OffloadComplete{end.job_id,      end.job_name,      end.warnings,      end.total_files,
                               end.total_bytes, end.duration_secs, end.mhl_generated, end.failed_proxies};
    if (end.status == JobStatus::CompletedWithErrors)
        return OffloadWithErrors{end.job_id, end.job_name, end.failed_copies, end.warnings, end.failed_proxies};
    // The mail carries only the error's top message, not the chain of causes behind it.
    if (end.status == JobStatus::Failed) return OffloadFailed{end.job_id, end.job_name, end.error.top_message()};
    // Any other status sends no mail, and the caller gets nullopt.
    return std::nullopt;
}

NotifyEvent test_event() {
    // Sample values that fill the optional parts of the card as well: one warning and the MHL
    // badge. The speed row is worked out from 107374182400 bytes in 360 seconds, about 298 million
    // bytes per second.
    return OffloadComplete{"test-000", "Test Notification", {"This is a test notification from Korvel."},
                           42,         107374182400ULL,     360.0,
                           true};
}

std::optional<Mailbox> parse_mailbox(std::string_view raw) {
    // A line break would end the header (or the envelope command) it goes
    // into and start another: such an address is refused, never cleaned.
    if (host::has_control_character(raw)) return std::nullopt;
    // Measured before trimming, so surrounding blanks count towards the limit.
    if (raw.size() > kMaxMailboxLength) return std::nullopt;
    const std::string_view text = trim(raw);
    if (text.empty()) return std::nullopt;
    Mailbox m;
    if (text.back() == '>') {
        // The first "<" splits name from address. A further one would end up in the address, where
        // valid_address refuses it.
        const auto open = text.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        auto name = display_name(text.substr(0, open));
        if (!name) return std::nullopt;
        m.name = std::move(*name);
        m.address = std::string(text.substr(open + 1, text.size() - open - 2));
    } else {
        m.address = std::string(text);
    }
    // Both forms meet here, so no Mailbox is returned with an unchecked address.
    if (!valid_address(m.address)) return std::nullopt;
    return m;
}

std::string strip_line_breaks(std::string_view text) {
    std::string out;
    // Breaks are removed without a blank in their place, so the words on either side of one are
    // joined.
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

std::string encode_header_text(std::string_view raw) {
    if (plain_header_text(raw)) return std::string(raw);
    // Each encoded word declares UTF-8, so invalid bytes must be replaced before the text is cut
    // up.
    const std::string text = text::lossy_utf8(raw);
    // 45 bytes make 60 base64 characters: 72 with the "=?UTF-8?B?" and "?="
    // around them.
    constexpr std::size_t kChunk = 45;
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Each encoded word has to decode on its own, so no character may be split between two.
        // With 44 ASCII letters and then a two-byte character, the cut at 45 falls on its second
        // byte and moves back to 44. Stopping at pos + 1 makes every round advance by at least one
        // byte.
        std::size_t end = std::min(text.size(), pos + kChunk);
        // Back off to the start of a character.
        while (end < text.size() && end > pos + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        // The line is folded with a line break and a blank. Readers drop white space between
        // neighbouring encoded words, so the blank does not show up in the text.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64(std::string_view(text).substr(pos, end - pos)) + "?=";
        pos = end;
    }
    return out;
}

std::string build_message(const Mailbox& from, const Mailbox& to, std::string_view subject_line, std::string_view html,
                          std::chrono::system_clock::time_point date) {
    // Takes what follows the last "@" as the domain for the Message-ID. Without an "@", npos + 1
    // wraps to 0 and the whole address is used.
    const std::string domain = from.address.substr(from.address.rfind('@') + 1);
    std::string out;
    out += "Date: " + rfc5322_date(date) + "\r\n";
    // Addresses are written unchanged, so both mailboxes should come from parse_mailbox, which
    // refuses line breaks.
    out += "From: " + mailbox_header(from) + "\r\n";
    out += "To: " + mailbox_header(to) + "\r\n";
    // Line breaks must go before the encoding, because encode_header_text adds folding breaks of
    // its own that have to stay.
    out += "Subject: " + encode_header_text(strip_line_breaks(subject_line)) + "\r\n";
    // A random UUID for every call, so sending the same event twice gives two distinct messages.
    out += "Message-ID: <" + text::random_uuid() + "@" + domain + ">\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    // The empty line ends the headers; whatever follows it is body.
    out += "\r\n";
    const std::string encoded = base64(html);
    // MIME allows at most 76 base64 characters per line. The last line may be shorter, as substr
    // stops at the end, and an empty body adds no line.
    for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
    return out;
}

// Without TLS the password may go only to a loopback host, where it does not leave the machine.
bool may_send_password(bool use_tls, std::string_view host) { return use_tls || host::is_loopback(host); }

}  // namespace korvel::notify
