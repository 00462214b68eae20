// Sending against a real SMTP server on 127.0.0.1 (aiosmtpd), with a test
// CA and server certificate made by openssl for the run: STARTTLS and the
// two mechanisms, the refusals, the messages as the server decodes them.
#include <algorithm>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "notify/notify.hpp"
#include "support/local_server.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace korvel::notify {
namespace {

namespace fs = std::filesystem;
using test::LocalServer;

// Runs real sends against a mail server process and judges them by what that process wrote down. A
// test describes the server with a ServerSetup, start() turns it into command line arguments, and
// email() builds settings that point at the port the server reports. After the send, messages(),
// auths() and connections() read the files in the server's output folder, so the checks rest on
// the receiving side and not just on the returned Status. The password in the credential store and
// the one given to the server must stay the same, or the sends meant to succeed would be refused.
struct ServerSetup {
    bool starttls = true;
    std::string mechanisms = "PLAIN,LOGIN";
    bool auth_required = true;
};

class Smtp : public ::testing::Test {
protected:
    test::TempDir dir;
    // Members are initialised in the order they are declared, so dir has to stay above certs and
    // data_dir, which both build paths from it. It is also destroyed after them.
    test::TestCertificates certs = test::make_test_certificates(dir / "tls");
    MemoryCredentialStore store;
    fs::path data_dir = dir / "data";
    // Numbers the output folders. gtest builds a new fixture for each test, so the count starts
    // from 0 again every time.
    int servers = 0;

    void SetUp() override {
        fs::create_directories(data_dir);
        ASSERT_TRUE(store.set(credential_accounts::smtp_password, "cart-pass"));
    }

    std::unique_ptr<LocalServer> start(const ServerSetup& s) {
        // A folder per server keeps a second server in the same test from being read together with
        // the first one's messages and logins. The count is raised before use, so the first folder
        // is smtp-1.
        const fs::path out = dir / ("smtp-" + std::to_string(++servers));
        std::vector<std::string> argv = {test::kDebianPython,
                                         test::support_script("smtp_server.py").string(),
                                         "--out",
                                         out.string(),
                                         "--mechanisms",
                                         s.mechanisms,
                                         "--user",
                                         "dit",
                                         "--password",
                                         "cart-pass"};
        // The certificate and key are passed together or not at all; leaving them out is how a
        // test gets a server without STARTTLS.
        if (s.starttls) argv.insert(argv.end(), {"--cert", certs.cert.string(), "--key", certs.key.string()});
        if (s.auth_required) argv.push_back("--auth-required");
        return std::make_unique<LocalServer>(std::move(argv), out);
    }

    // The host is the loopback address and the user name is the one start() gives the server. The
    // sender has a display name on purpose: the envelope should carry the bare address, while the
    // From header keeps the whole text.
    settings::EmailSettings email(const LocalServer& server, bool tls) const {
        settings::EmailSettings e;
        e.enabled = true;
        e.smtp_host = "127.0.0.1";
        e.smtp_port = static_cast<std::uint16_t>(server.port());
        e.smtp_username = "dit";
        e.from_address = "Korvel Cart <korvel@studio.example>";
        e.to_address = "dit@studio.example";
        e.use_tls = tls;
        return e;
    }

    // The test CA was made for this run, so a send that should pass the certificate check has to
    // be given it here. The refusal test passes a plain SendOptions{} instead to make that check
    // fail.
    SendOptions trusting_test_ca() const { return SendOptions{curl::Tls{certs.ca}}; }

    // Reads one JSON value per line and skips blank lines. A file that does not exist reads as no
    // lines, so a server that logged no login gives an empty vector and not a failure.
    static std::vector<json::Json> lines_of(const fs::path& file) {
        std::vector<json::Json> out;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(*json::parse(line));
        return out;
    }
    static std::vector<json::Json> messages(const LocalServer& server) {
        std::vector<json::Json> out;
        // Counts up from 1 and stops at the first number without a file. With message-1.json and
        // message-2.json present, i = 3 ends the loop and two messages come back, in numeric
        // order; with none present the result is empty.
        for (int i = 1; fs::exists(server.out() / fmt::format("message-{}.json", i)); ++i)
            out.push_back(*json::parse(test::read_file(server.out() / fmt::format("message-{}.json", i))));
        return out;
    }
    static std::vector<json::Json> auths(const LocalServer& server) { return lines_of(server.out() / "auth.jsonl"); }
    // Counts line ends, so a last line without one would not be included.
    static int connections(const LocalServer& server) {
        const std::string text = test::read_file(server.out() / "connections");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

// A server that offers both mechanisms must see PLAIN, and one that offers just LOGIN must see
// LOGIN. Each case needs its own server because the mechanisms are fixed when it starts.
TEST_F(Smtp, StartTlsThenPlainOrLogin) {
    struct Case {
        const char* mechanisms;
        const char* used;
    } cases[] = {{"PLAIN,LOGIN", "PLAIN"}, {"LOGIN", "LOGIN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanisms);
        auto server = start({.mechanisms = c.mechanisms});
        const Status sent = send_test_email(email(*server, true), data_dir, store, trusting_test_ca());
        ASSERT_TRUE(sent) << sent.error().chain();

        const auto auth = auths(*server);
        // Exactly one entry: the right mechanism is picked from the server's offer, not found by a
        // failed first try.
        ASSERT_EQ(auth.size(), 1u);
        EXPECT_EQ(auth[0]["mechanism"], c.used);
        EXPECT_EQ(auth[0]["tls"], true);
        EXPECT_EQ(auth[0]["login"], "dit");
        EXPECT_EQ(auth[0]["password"], "cart-pass");

        const auto got = messages(*server);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["tls"], true);
        EXPECT_EQ(got[0]["mail_from"], "korvel@studio.example");
        EXPECT_EQ(got[0]["rcpt_tos"], json::Json::array({"dit@studio.example"}));
        EXPECT_EQ(got[0]["subject"], "[Korvel] Offload Complete: Test Notification (42 files)");
    }
}

// One server takes all three sends. They run one after another, so message i belongs to case i,
// and the later loop pairs them by index.
TEST_F(Smtp, TheThreeKindsAsTheServerDecodesThem) {
    auto server = start({});
    VerificationFailed verification{"j", "Day 3", {}};
    // Gives C1.MOV to C25.MOV; the 25 must agree with "(25 files)" in the expected subject and
    // with the golden body.
    for (int i = 1; i <= 25; ++i) verification.failed_files.push_back(fmt::format("/media/card/A001/C{}.MOV", i));
    struct Case {
        NotifyEvent event;
        std::string subject;
        std::string golden;
    } cases[] = {
        {test_event(), "[Korvel] Offload Complete: Test Notification (42 files)", "offload_complete.html"},
        {OffloadFailed{"j", "Day 2 <B-cam> & sound", "Disk \"X\" vanished"},
         "[Korvel] OFFLOAD FAILED: Day 2 <B-cam> & sound", "offload_failed.html"},
        {verification, "[Korvel] Verification FAILED: Day 3 (25 files)", "verification_failed.html"},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(send_notification(email(*server, true), c.event, data_dir, store, trusting_test_ca()));

    const auto got = messages(*server);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].golden);
        EXPECT_EQ(got[i]["subject"], cases[i].subject);
        EXPECT_EQ(got[i]["content_type"], "text/html");
        EXPECT_EQ(got[i]["transfer_encoding"], "base64");
        // The body is compared after the server has undone the base64, so the golden files hold
        // readable HTML and must match to the byte.
        EXPECT_EQ(got[i]["body"],
                  test::read_file(fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "notify" / cases[i].golden));
        EXPECT_EQ(got[i]["from"], "Korvel Cart <korvel@studio.example>");
    }
}

TEST_F(Smtp, HostileAndForeignSubjectsArriveIntact) {
    auto server = start({});
    // The first name holds a line break that would start a new header if it were copied as it is;
    // the break is dropped and the text on both sides joins up as "Day 1Bcc:". The second needs
    // characters outside ASCII. The third makes a subject of 25 + 120 = 145 characters, well over
    // the 78 a mail header line should keep to, and must come back in one piece.
    struct Case {
        std::string job_name;
        std::string subject;
    } cases[] = {
        {"Day 1\r\nBcc: intruder@evil.example", "[Korvel] OFFLOAD FAILED: Day 1Bcc: intruder@evil.example"},
        {"拍摄第二天 — Día 2", "[Korvel] OFFLOAD FAILED: 拍摄第二天 — Día 2"},
        {std::string(120, 'r'), "[Korvel] OFFLOAD FAILED: " + std::string(120, 'r')},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(send_notification(email(*server, true), OffloadFailed{"j", c.job_name, "boom"}, data_dir, store,
                                      trusting_test_ca()));
    const auto got = messages(*server);
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]["subject"], cases[i].subject);
        EXPECT_EQ(got[i]["rcpt_tos"], json::Json::array({"dit@studio.example"}));
        // The decoded subject still contains "Bcc:", so the raw message is searched for it at the
        // start of a line, the one place where it would count as a header.
        const std::string raw = got[i]["raw"];
        EXPECT_EQ(raw.find("\nBcc:"), std::string::npos);
    }
}

// The cases fail at different stages, from the missing STARTTLS to the login, yet share one top
// message; the particular cause is not checked here. The last case gets its refusal from a user
// name the server does not know, with the password unchanged.
TEST_F(Smtp, RefusedSendsNeverDeliverNorLeakThePassword) {
    struct Case {
        const char* what;
        ServerSetup server;
        bool trust_test_ca;
        std::string username;
    } cases[] = {
        {"TLS asked, server has no STARTTLS", {.starttls = false}, true, "dit"},
        {"certificate from an unknown CA", {}, false, "dit"},
        {"only CRAM-MD5 offered", {.mechanisms = "CRAM_MD5"}, true, "dit"},
        {"no AUTH offered at all", {.mechanisms = "", .auth_required = false}, true, "dit"},
        {"no AUTH offered, no user name", {.mechanisms = "", .auth_required = false}, true, ""},
        {"wrong password", {}, true, "someone-else"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = start(c.server);
        settings::EmailSettings e = email(*server, true);
        e.smtp_username = c.username;
        // Without the test CA the server's certificate has no known issuer, which is the point of
        // the second case.
        const Status sent = send_test_email(e, data_dir, store, c.trust_test_ca ? trusting_test_ca() : SendOptions{});
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().top_message(), "Failed to send email notification");
        EXPECT_TRUE(messages(*server).empty());
        // Some cases never reach a login, so an empty log passes. Where a login was tried, even a
        // refused one, it must have been under TLS.
        for (const auto& a : auths(*server)) EXPECT_EQ(a["tls"], true) << "a password went out in clear text";
    }
}

// SetUp has already put the password in the store, so it is removed first; otherwise the send
// could succeed without the file being read.
TEST_F(Smtp, PlainSmtpToThisMachineStaysPlain) {
    // The server offers STARTTLS; without useTls the exchange stays in clear
    // text, and the password may go because the server is on loopback. It
    // comes from the legacy file, trimmed.
    ASSERT_TRUE(store.remove(credential_accounts::smtp_password));
    test::write_file(data_dir / ".smtp_credential", "cart-pass\n");
    auto server = start({});
    const Status sent = send_test_email(email(*server, false), data_dir, store, trusting_test_ca());
    ASSERT_TRUE(sent) << sent.error().chain();
    const auto got = messages(*server);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tls"], false);
    const auto auth = auths(*server);
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["password"], "cart-pass");
}

// Switched off counts as success, so the returned Status cannot show that nothing was sent. The
// connection count can, and it also rules out a session opened and dropped before any message.
TEST_F(Smtp, DisabledMakesNoConnection) {
    auto server = start({});
    settings::EmailSettings e = email(*server, true);
    e.enabled = false;
    EXPECT_TRUE(send_test_email(e, data_dir, store, trusting_test_ca()));
    EXPECT_EQ(connections(*server), 0);
    EXPECT_TRUE(messages(*server).empty());
}

}  // namespace
}  // namespace korvel::notify
