"""The demo's mail server: accepts every message on 127.0.0.1:2525 and prints
it, decoded, to standard output: the envelope, the header fields a receiver
looks at (Reply-To and Message-ID too, or "(none)" when the mail has none),
then the text."""
import asyncio
import email
import email.policy
import sys

from aiosmtpd.controller import Controller


class PrintHandler:
    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        print("=" * 72)
        print(f"mail from {envelope.mail_from} to {', '.join(envelope.rcpt_tos)}")
        for name in ("Date", "From", "To", "Reply-To", "Subject", "Message-ID"):
            value = msg[name]
            print(f"{name}: {value if value is not None else '(none)'}")
        print()
        print(msg.get_content())
        print("=" * 72, flush=True)
        return "250 OK"


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 2525
    controller = Controller(PrintHandler(), hostname="127.0.0.1", port=port)
    controller.start()
    print(f"demo mail server listening on 127.0.0.1:{port}", flush=True)
    try:
        asyncio.get_event_loop().run_forever()
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
