"""A real SMTP server on 127.0.0.1 for the e-mail tests (aiosmtpd).

With --hold FILE a message's DATA is answered only once FILE exists
(OUT/holding gets a line when one is held). Every accepted message is written to OUT/message-N.json with its envelope,
its decoded subject and body, its raw text, whether it came over TLS and who
had authenticated; every AUTH attempt is appended to OUT/auth.jsonl and every connection
adds a line to OUT/connections. The
port is written to OUT/port once the server listens.
"""
import argparse
import asyncio
import email
import email.policy
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, out, hold=None):
        self.out = out
        self.count = 0
        self.hold = hold

    async def handle_DATA(self, server, session, envelope):
        if self.hold:
            # The message is held (OUT/holding says so) until the test
            # creates the gate file.
            with open(os.path.join(self.out, "holding"), "a") as f:
                f.write("holding\n")
            while not os.path.exists(self.hold):
                await asyncio.sleep(0.02)
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        self.count += 1
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "subject": str(msg["subject"]),
            "from": str(msg["from"]),
            "to": str(msg["to"]),
            "content_type": msg.get_content_type(),
            "transfer_encoding": str(msg["content-transfer-encoding"]),
            "body": msg.get_content(),
            "raw": envelope.content.decode("ascii", "replace"),
            "tls": session.ssl is not None,
            "login": session.login_data.decode() if isinstance(session.login_data, bytes) else session.login_data,
        }
        path = os.path.join(self.out, "message-%d.json" % self.count)
        with open(path + ".part", "w") as f:
            json.dump(record, f)
        os.rename(path + ".part", path)
        return "250 OK"


class TestSMTP(SMTP):
    """Knows one more mechanism, offered as CRAM_MD5 only when asked for;
    it never succeeds."""

    async def auth_CRAM_MD5(self, server, args):
        return AuthResult(success=False, handled=False)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--mechanisms", default="PLAIN,LOGIN",
                   help="comma-separated AUTH mechanisms to offer; empty: no AUTH at all")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--auth-required", action="store_true")
    p.add_argument("--hold", help="answer DATA only once this file exists")
    args = p.parse_args()

    mechanisms = [m for m in args.mechanisms.split(",") if m]
    excluded = [m for m in ("PLAIN", "LOGIN", "CRAM_MD5") if m not in mechanisms]
    auth_log = os.path.join(args.out, "auth.jsonl")

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = False
        entry = {"mechanism": mechanism, "tls": session.ssl is not None}
        if isinstance(auth_data, LoginPassword):
            entry["login"] = auth_data.login.decode()
            entry["password"] = auth_data.password.decode()
            ok = auth_data.login.decode() == args.user and auth_data.password.decode() == args.password
        with open(auth_log, "a") as f:
            f.write(json.dumps(entry) + "\n")
        # handled=False: the server itself answers 535 on a refusal.
        return AuthResult(success=ok, handled=False)

    tls_context = None
    if args.cert:
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args.cert, args.key)

    recorder = Recorder(args.out, args.hold)

    def factory():
        with open(os.path.join(args.out, "connections"), "a") as f:
            f.write("connection\n")
        kwargs = dict(hostname="korvel-test", tls_context=tls_context, require_starttls=False,
                      auth_required=args.auth_required, auth_require_tls=False)
        if mechanisms:
            kwargs["authenticator"] = authenticator
            kwargs["auth_exclude_mechanism"] = excluded
        return TestSMTP(recorder, **kwargs)

    async def serve():
        server = await asyncio.get_running_loop().create_server(factory, host="127.0.0.1", port=0)
        port = server.sockets[0].getsockname()[1]
        with open(os.path.join(args.out, "port.part"), "w") as f:
            f.write(str(port))
        os.rename(os.path.join(args.out, "port.part"), os.path.join(args.out, "port"))
        async with server:
            await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
