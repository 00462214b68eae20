// The e-mail's contents without a server: subjects, HTML bodies against
// goldens, mailboxes, header encoding, the MIME message, and the rule that
// keeps the password off clear-text connections to other machines.
#include <optional>

#include <gtest/gtest.h>

#include "notify/notify.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace korvel::notify {
namespace {

namespace fs = std::filesystem;

// Fixtures are found from the source tree path built in at compile time, so the tests do not
// depend on the directory they are started in.
std::string golden(const std::string& name) {
    return test::read_file(fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "notify" / name);
}

// Paths are numbered from 1, so failed_files(25) holds C1.MOV to C25.MOV, and n = 0 gives an event
// with an empty list. The subject, golden and cut-off tests share this builder, and the golden for
// 25 files depends on its exact names.
VerificationFailed failed_files(std::size_t n) {
    VerificationFailed v{"job-9", "Day 3", {}};
    for (std::size_t i = 1; i <= n; ++i) v.failed_files.push_back("/media/card/A001/C" + std::to_string(i) + ".MOV");
    return v;
}

TEST(NotifyMessage, SubjectsOfTheThreeKinds) {
    EXPECT_EQ(subject(test_event()), "[Korvel] Offload Complete: Test Notification (42 files)");
    // Not escaped: a subject is no HTML.
    EXPECT_EQ(subject(OffloadFailed{"j", "Day 2 <B-cam> & sound", "boom"}),
              "[Korvel] OFFLOAD FAILED: Day 2 <B-cam> & sound");
    // The subject counts the whole list, 25, although the body names no more than 20 of these
    // files.
    EXPECT_EQ(subject(failed_files(25)), "[Korvel] Verification FAILED: Day 3 (25 files)");
}

// The mail of a job's end follows its final status: a job with failed
// copies is never announced as complete, a failed one names its cause, a
// terminated one sends nothing. A job that ended with errors names what
// failed and why: the copies not made with their causes, and the hash
// mismatches as such, never one for the other.
TEST(NotifyMessage, TheJobsFinalStatusChoosesTheMail) {
    // The last field separates the two kinds of failure: false for a copy that was not made, true
    // for one that was written but whose hash differs. The expected wording below follows from
    // this flag, not from the message text.
    const FailedCopy no_space{"/b/A001/C1.MOV", "Insufficient space on \"/b/A001/C1.MOV\": 1.0 MB available", false};
    const FailedCopy gone{"/b/A001/C2.MOV", "Drive \"/b\" is no longer mounted: \"/b\"", false};
    const FailedCopy mismatch{"/a/A001/C3.MOV", "Verify mismatch: XXH64: expected 0011 got 2233", true};
    struct Case {
        std::string what;
        std::string status;
        std::vector<FailedCopy> failed;
        // These are positions in the variant: 0 for complete, 1 for failed, 3 for completed with
        // errors. Reordering the alternatives of NotifyEvent breaks the numbers here without a
        // compile error.
        std::optional<std::size_t> kind;  // index into NotifyEvent; none: no mail
        std::string subject;
        std::string band;                   // the header's colour
        std::vector<std::string> listed;    // texts the body holds
        std::vector<std::string> unlisted;  // texts it must not hold
    } cases[] = {
        {"completed", "completed", {}, 0, "[Korvel] Offload Complete: Day 4 (13 files)", "#4caf50", {"Avg Speed"}, {}},
        {"copies not made",
         "completed_with_errors",
         {no_space, gone},
         3,
         "[Korvel] Offload Completed With Errors: Day 4 (2 copies not made)",
         "#ff9800",
         {"<p>2 copies were not made:</p>",
          "<li><code>/b/A001/C1.MOV</code>: Insufficient space on &quot;/b/A001/C1.MOV&quot;",
          "<li><code>/b/A001/C2.MOV</code>: Drive &quot;/b&quot; is no longer mounted"},
         {"hash verification", "Verification FAILED", "Cloud upload failed"}},
        {"one hash mismatch",
         "completed_with_errors",
         {mismatch},
         3,
         "[Korvel] Offload Completed With Errors: Day 4 (1 hash mismatch)",
         "#ff9800",
         {"<p>1 copy failed hash verification (the copy differs from the source):</p>",
          "<li><code>/a/A001/C3.MOV</code>: Verify mismatch: XXH64: expected 0011 got 2233</li>"},
         {"not made"}},
        {"both",
         "completed_with_errors",
         {no_space, mismatch},
         3,
         "[Korvel] Offload Completed With Errors: Day 4 (1 copy not made, 1 hash mismatch)",
         "#ff9800",
         {"<p>1 copy was not made:</p>", "<p>1 copy failed hash verification"},
         {}},
        {"warnings only",
         "completed_with_errors",
         {},
         3,
         "[Korvel] Offload Completed With Errors: Day 4 (1 warning)",
         "#ff9800",
         {"<p>The offload ended with 1 warning:</p>", "<li>Cloud upload failed</li>"},
         {"hash verification", "not made"}},
        {"failed", "failed", {}, 1, "[Korvel] OFFLOAD FAILED: Day 4", "#f44336", {"Source card gone"}, {"os error"}},
        {"terminated", "terminated", {}, std::nullopt, "", "", {}, {}},
    };
    // Every case fills the same JobEnd and changes just the status and the failed copies, so a
    // difference between two mails comes from those two inputs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobEnd end;
        end.job_id = "job-4";
        end.job_name = "Day 4";
        // The result is dereferenced unchecked, so the strings in the table must be status names
        // that parse_job_status knows.
        end.status = *job_store::parse_job_status(c.status);
        // The warning is present in every case on purpose. The "copies not made" case expects it
        // to be absent from the body, while "warnings only", with no failed copies, expects it
        // both counted in the subject and listed.
        end.warnings = {"Cloud upload failed"};
        end.total_files = 13;
        end.total_bytes = 1000;
        end.duration_secs = 2.0;
        end.failed_copies = c.failed;
        // The mail tells the error's own message, not the cause beneath.
        end.error = Error("Source card gone", Error(ErrorKind::Io, "Input/output error (os error 5)"));
        const std::optional<NotifyEvent> mail = notification_for(end);
        // Presence is compared first, because the dereferences below need a value on both sides. A
        // mismatch ends the whole test; a terminated job matches with no mail and goes on to the
        // next case.
        ASSERT_EQ(mail.has_value(), c.kind.has_value());
        if (!mail) continue;
        EXPECT_EQ(mail->index(), *c.kind);
        EXPECT_EQ(subject(*mail), c.subject);
        const std::string body = body_html(*mail);
        // The search includes the start of the div, so the colour has to be that of a background
        // and not of some text elsewhere in the body.
        EXPECT_NE(body.find("<div style=\"background:" + c.band + ";"), std::string::npos);
        for (const std::string& text : c.listed) EXPECT_NE(body.find(text), std::string::npos) << text << "\n" << body;
        for (const std::string& text : c.unlisted)
            EXPECT_EQ(body.find(text), std::string::npos) << text << "\n" << body;
    }
}

// The comparison is exact, whitespace included, so any change to a template needs its fixture
// changed with it. The inputs cover what the templates treat specially: markup characters and
// quotes in the failed job, and a list longer than the limit in the verification mail.
TEST(NotifyMessage, BodiesMatchTheirGoldens) {
    EXPECT_EQ(body_html(test_event()), golden("offload_complete.html"));
    EXPECT_EQ(body_html(OffloadFailed{"j", "Day 2 <B-cam> & sound", "Disk \"X\" vanished"}),
              golden("offload_failed.html"));
    EXPECT_EQ(body_html(failed_files(25)), golden("verification_failed.html"));
}

// Duration is cut down while speed uses the exact seconds. For 1073741824 bytes in 59.9 s the
// duration reads 59s, and 1024 MB / 59.9 gives 17.1 MB/s; dividing by the cut 59 would give 17.4.
// 3725 s is 1h 2m 5s, shown without the seconds, and 1073741824 / 3725 / 1024 gives 281.5 KB/s.
// Zero or negative time has no meaningful speed, hence N/A.
TEST(NotifyMessage, CompletedBodyRows) {
    struct Case {
        double secs;
        std::string duration;
        std::string speed;
    } cases[] = {
        {0.0, "0s", "N/A"},
        {-5.0, "0s", "N/A"},
        {59.9, "59s", "17.1 MB/s"},
        {3725.0, "1h 2m", "281.5 KB/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secs);
        const std::string body = body_html(OffloadComplete{"j", "Roll", {}, 3, 1073741824ULL, c.secs, false});
        // The label and the cell's markup are part of the search text, so a value counts only when
        // it stands in its own row.
        EXPECT_NE(body.find(">Duration</td><td style=\"padding:8px 0;text-align:right;\">" + c.duration + "</td>"),
                  std::string::npos);
        EXPECT_NE(body.find(">Avg Speed</td><td style=\"padding:8px 0;text-align:right;\">" + c.speed + "</td>"),
                  std::string::npos);
        // No badge, an empty warnings line.
        EXPECT_NE(body.find("\n    <div style=\"margin-top:16px;\"></div>\n    \n  </div>"), std::string::npos);
    }
}

TEST(NotifyMessage, FailedFilesListedUpToTwenty) {
    // The counts sit on both sides of the limit: 20 files are listed in full with no closing line,
    // and 21 give 20 items plus "... and 1 more".
    for (std::size_t n : {0u, 20u, 21u, 25u}) {
        SCOPED_TRACE(n);
        const std::string body = body_html(failed_files(n));
        std::size_t items = 0;
        // The closing "... and" line has no code tag after its li, so this counts file entries
        // alone. Searching from at + 1 moves past the match just found.
        for (auto at = body.find("<li><code>"); at != std::string::npos; at = body.find("<li><code>", at + 1)) ++items;
        EXPECT_EQ(items, std::min<std::size_t>(n, 20));
        const bool more = body.find("<li>... and ") != std::string::npos;
        EXPECT_EQ(more, n > 20);
        if (n > 20) {
            EXPECT_NE(body.find("<li>... and " + std::to_string(n - 20) + " more</li>"), std::string::npos);
        }
    }
}

// The proxies a job asked for and did not get are listed as the window
// told them, in the mail of a complete job and of one with errors alike.
TEST(NotifyMessage, TheProxiesNotMadeAreListed) {
    // This one JobEnd is reused through the whole test, so the order of the changes matters: the
    // failed copy is added in the second round of the loop and has to be cleared again afterwards.
    JobEnd end;
    end.job_id = "j";
    end.job_name = "Day 5";
    end.total_files = 9;
    end.mhl_generated = true;
    end.failed_proxies = {"Proxy failed for A001C003.MOV: FFmpeg transcode failed for \"C3\": exit 1",
                          "Proxy failed for A001C004.MOV: FFmpeg not found"};
    struct Case {
        const char* status;
        const char* title;
    } cases[] = {{"completed", "Offload Complete"}, {"completed_with_errors", "Offload Completed With Errors"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        end.status = *job_store::parse_job_status(c.status);
        if (end.status == job_store::JobStatus::CompletedWithErrors)
            end.failed_copies = {{"/b/A001/C1.MOV", "Disk full", false}};
        const auto mail = notification_for(end);
        ASSERT_TRUE(mail);
        const std::string body = body_html(*mail);
        EXPECT_NE(body.find(c.title), std::string::npos);
        EXPECT_NE(body.find("<strong>Proxies not made (2):</strong>"), std::string::npos) << body;
        // An error text quoted from a tool goes through HTML escaping like any other, so the
        // quotes around C3 appear as entities.
        EXPECT_NE(body.find("<li style=\"color:#ff9800;\">Proxy failed for A001C003.MOV: FFmpeg transcode failed for "
                            "&quot;C3&quot;: exit 1</li>"),
                  std::string::npos)
            << body;
        EXPECT_NE(body.find("Proxy failed for A001C004.MOV: FFmpeg not found</li>"), std::string::npos);
    }
    end.status = job_store::JobStatus::Completed;
    end.failed_copies.clear();
    // A single message about the whole job goes through the same list and counts as one entry.
    end.failed_proxies = {"No proxies were made: the first destination \"/a\" has left"};
    EXPECT_NE(body_html(*notification_for(end)).find("<strong>Proxies not made (1):</strong>"), std::string::npos);
    end.failed_proxies.clear();
    // With nothing to list, the heading goes too, rather than showing a count of 0.
    EXPECT_EQ(body_html(*notification_for(end)).find("Proxies not made"), std::string::npos);
}

// The text must hold exactly one mailbox. A comma is accepted inside a quoted name, and the quotes
// are then removed; an unquoted comma is refused, whether it separates two addresses or splits a
// name. Outer spaces are trimmed, but a space inside the address makes it invalid. For invalid
// rows the name and address columns are not compared.
TEST(NotifyMessage, Mailboxes) {
    struct Case {
        const char* text;
        bool valid;
        const char* name;
        const char* address;
    } cases[] = {
        {"dit@studio.example", true, "", "dit@studio.example"},
        {"  dit@studio.example  ", true, "", "dit@studio.example"},
        {"Data Wrangler <dit@studio.example>", true, "Data Wrangler", "dit@studio.example"},
        {"\"Doe, Jane\" <jane@studio.example>", true, "Doe, Jane", "jane@studio.example"},
        {"<dit@studio.example>", true, "", "dit@studio.example"},
        {"Ünïcode Näme <dit@studio.example>", true, "Ünïcode Näme", "dit@studio.example"},
        {"a@studio.example, b@studio.example", false, "", ""},
        {"A <a@studio.example>, B <b@studio.example>", false, "", ""},
        {"Doe, Jane <jane@studio.example>", false, "", ""},
        {"dit", false, "", ""},
        {"@studio.example", false, "", ""},
        {"dit@", false, "", ""},
        {"dit @studio.example", false, "", ""},
        {"dit@studio.exampleBcc: x@evil.example", false, "", ""},
        {"Name <dit@studio.example", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto m = parse_mailbox(c.text);
        ASSERT_EQ(m.has_value(), c.valid);
        if (!m) continue;
        EXPECT_EQ(m->name, c.name);
        EXPECT_EQ(m->address, c.address);
    }
}

TEST(NotifyMessage, HeaderTextIsEncodedWhenNeeded) {
    // The break is removed, not replaced by a space, so the two parts join into one harmless
    // header line.
    EXPECT_EQ(strip_line_breaks("Day 1\r\nBcc: x@evil.example"), "Day 1Bcc: x@evil.example");
    // Short plain ASCII stays readable as it is; a single non-ASCII letter, as in the next check,
    // puts the whole text into an encoded-word.
    EXPECT_EQ(encode_header_text("[Korvel] OFFLOAD FAILED: Day 1"), "[Korvel] OFFLOAD FAILED: Day 1");
    EXPECT_EQ(encode_header_text("Drehtag Ü"), "=?UTF-8?B?RHJlaHRhZyDDnA==?=");

    // Long or non-ASCII: encoded-words of at most 75 characters on folded
    // lines, each holding whole characters.
    std::string long_text = "[Korvel] Offload Complete: ";
    // Each round adds two characters of three UTF-8 bytes, so the text has 27 + 30 * 6 = 207
    // bytes. The wrapper takes 12 of the 75 characters, leaving room for 60 of base64, or 45
    // bytes, so at least five words are needed.
    for (int i = 0; i < 30; ++i) long_text += "拍摄";
    const std::string encoded = encode_header_text(long_text);
    std::size_t start = 0;
    int words = 0;
    while (start < encoded.size()) {
        // A fold is CRLF and one space, three characters, which is why the next word starts at end
        // + 3. The last word has no fold after it, so it runs to the end of the text and finishes
        // the loop.
        auto end = encoded.find("\r\n ", start);
        const std::string word = encoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LE(word.size(), 75u) << word;
        EXPECT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
        ++words;
        start = end == std::string::npos ? encoded.size() : end + 3;
    }
    EXPECT_GT(words, 1);
}

TEST(NotifyMessage, MessageHeadersAndBody) {
    // The quotes in the name must come out backslash-escaped inside a quoted string, while the
    // recipient without a name is written as a bare address with no angle brackets.
    const Mailbox from{"Korvel \"Cart\" 2", "korvel@studio.example"};
    const Mailbox to{"", "dit@studio.example"};
    // The body is awkward for SMTP on purpose: one line of 300 characters, and a line holding a
    // single dot, which would end the message if sent as it is. Base64 removes both problems, as
    // its alphabet has no dot and its lines can be cut anywhere.
    std::string html(300, 'x');
    html += "\n.\nend";
    // The time is passed in, so the Date header can be compared exactly: a date without a time of
    // day is midnight UTC.
    const std::string msg = build_message(from, to, "Day 1\r\nBcc: x@evil.example", html,
                                          std::chrono::sys_days(std::chrono::year(2026) / 5 / 12));
    const auto head_end = msg.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // The first empty line ends the headers. Keeping two more characters leaves the last header
    // its CRLF, so all header lines can be searched for in the same form.
    const std::string head = msg.substr(0, head_end + 2);
    EXPECT_NE(head.find("Date: Tue, 12 May 2026 00:00:00 +0000\r\n"), std::string::npos);
    EXPECT_NE(head.find("From: \"Korvel \\\"Cart\\\" 2\" <korvel@studio.example>\r\n"), std::string::npos);
    EXPECT_NE(head.find("To: dit@studio.example\r\n"), std::string::npos);
    EXPECT_NE(head.find("Subject: Day 1Bcc: x@evil.example\r\n"), std::string::npos);
    // The text "Bcc:" may stay inside the subject; what must not happen is that it begins a line,
    // where it would be read as a header of its own.
    EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos);
    EXPECT_NE(head.find("\r\nMessage-ID: <"), std::string::npos);
    EXPECT_NE(head.find("@studio.example>\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);
    // Body lines within SMTP's limit, CRLF only.
    const std::string body = msg.substr(head_end + 4);
    std::size_t pos = 0;
    while (pos < body.size()) {
        const auto end = body.find("\r\n", pos);
        // Each body line, the last included, has to end in CRLF; a missing one ends the test here
        // instead of letting the loop run on with npos.
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - pos, 76u);
        // The split is at CRLF, so a line feed found within a piece would be a bare one.
        EXPECT_EQ(body.substr(pos, end - pos).find('\n'), std::string::npos);
        pos = end + 2;
    }
}

TEST(NotifyMessage, PasswordOnlyOverTlsOrToThisMachine) {
    struct Case {
        bool tls;
        const char* host;
        bool allowed;
    } cases[] = {
        {true, "smtp.studio.example", true},
        {true, "10.0.0.5", true},
        {false, "smtp.studio.example", false},
        {false, "10.0.0.5", false},
        {false, "127.0.0.1", true},
        {false, "127.8.9.10", true},
        {false, "localhost", true},
        {false, "LocalHost", true},
        {false, "::1", true},
        {false, "[::1]", true},
        {false, "128.0.0.1", false},
        {false, "localhost.studio.example", false},
        {false, "::ffff:10.0.0.1", false},
        {false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(may_send_password(c.tls, c.host), c.allowed);
    }
}

TEST(NotifyMessage, SettingsCheckedBeforeAnyConnection) {
    test::TempDir dir;
    MemoryCredentialStore store;
    settings::EmailSettings base;
    base.enabled = true;
    base.smtp_host = "127.0.0.1";
    base.smtp_port = 9;  // nothing listens: a connection would fail otherwise
    base.from_address = "korvel@studio.example";
    base.to_address = "dit@studio.example";
    struct Case {
        const char* what;
        std::function<void(settings::EmailSettings&)> change;
        std::string error;  // "": success
    } cases[] = {
        {"disabled",
         [](auto& e) {
             // The host is cleared as well, so success here shows that the enabled flag is looked
             // at before the rest of the settings, and that a disabled mail is no error.
             e.enabled = false;
             e.smtp_host.clear();
         },
         ""},
        {"no host", [](auto& e) { e.smtp_host.clear(); }, "SMTP host is not configured"},
        {"no from", [](auto& e) { e.from_address.clear(); }, "Email from/to addresses are not configured"},
        {"no to", [](auto& e) { e.to_address.clear(); }, "Email from/to addresses are not configured"},
        {"bad from", [](auto& e) { e.from_address = "korvel"; }, "Invalid from address"},
        {"two to", [](auto& e) { e.to_address = "a@studio.example, b@studio.example"; }, "Invalid to address"},
        // A line break would start another envelope command: refused, never cleaned away.
        {"to with a line break", [](auto& e) { e.to_address = "to@example.com\r\nRCPT TO:<evil@x.example>"; },
         "Invalid to address"},
        {"to ending in a line feed", [](auto& e) { e.to_address = "dit@studio.example\n"; }, "Invalid to address"},
        {"from with a line break",
         [](auto& e) { e.from_address = "korvel@studio.example\r\nRCPT TO:<evil@x.example>"; }, "Invalid from address"},
        {"bad host", [](auto& e) { e.smtp_host = "evil.example/x?y"; }, "Failed to create SMTP transport"},
        {"refused", [](auto&) {}, "Failed to send email notification"},
    };
    // The last case leaves the settings unchanged and gets as far as the connection, which fails
    // with its own message. A different message in the cases before it therefore shows that the
    // settings were refused for their content.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes a fresh copy, so one broken field does not carry over into the next
        // case.
        settings::EmailSettings e = base;
        c.change(e);
        const Status sent = send_notification(e, test_event(), dir.path(), store);
        if (c.error.empty()) {
            EXPECT_TRUE(sent) << sent.error().chain();
        } else {
            ASSERT_FALSE(sent);
            // Just the outermost message is compared; the causes beneath may depend on the system.
            EXPECT_EQ(sent.error().top_message(), c.error);
        }
    }
}

// The three steps build on each other: nothing stored gives an empty password and not an error,
// then the file alone is used, then the store wins although the file is still there.
TEST(NotifyMessage, PasswordFromTheStoreElseTheLegacyFile) {
    test::TempDir dir;
    MemoryCredentialStore store;
    EXPECT_EQ(read_smtp_password(dir.path(), store), "");
    // The line feed at the end, as an editor would leave it, must not become part of the password.
    test::write_file(dir.path() / ".smtp_credential", "s3cret\n");
    EXPECT_EQ(read_smtp_password(dir.path(), store), "s3cret");
    ASSERT_TRUE(store.set(credential_accounts::smtp_password, "from-store"));
    EXPECT_EQ(read_smtp_password(dir.path(), store), "from-store");
}

}  // namespace
}  // namespace korvel::notify
