"""The demo's contact page in a real browser: the built server with a real
SMTP server (aiosmtpd), nginx serving the page, the image directory and the
API from a configuration made of demo/nginx.conf.in, and headless chromium
driven over its DevTools protocol. The browser loads the page, shows the
picture, gets the form filled in and the digits typed, and Send clicked; the
test reads the status line, the fields, the focus, the mail and the image
directory. The page is also checked at a desktop and a phone width by
axe-core (from npm, installed into the build folder on first use) and
photographed at both into <build>/page-screenshots/.

The digits come from the replay of tests/harness.py: the server runs with
tests/fake_getrandom.c preloaded, and the test retraces how the server turns
the known random bytes into an id and digits. The page is never told them.
"""

import http.client
import json
import os
import shutil
import subprocess
import unittest

import harness
from harness import LENGTH, PAGE, RECEIVER, SENT, WIDTH, PageCase, wait_for, wire_text

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BUILD = os.path.dirname(os.path.abspath(harness.SERVER)) if harness.SERVER else ""
SCREENSHOTS = os.path.join(BUILD, "page-screenshots")
AXE_VERSION = "4.14.1"
NPM = shutil.which("npm") or "/usr/bin/npm"
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"

# LENGTH is the page's data-captcha-length.
MISMATCH = "The digits did not match. Please try the new picture."
MAIL_FAILED = ("The message could not be sent, please try again later. Your text is still here;"
               " type the digits of the new picture to send it again.")
CHECK_FORM = "Please correct the marked fields."
PICTURE_FAILED = "No new picture could be loaded. Please press New picture to try again."
NO_PICTURE = "Please wait for the picture, or press New picture."
AUDIO_GONE = ("The digits cannot be played on this site; please type those of the"
              " picture.")
NEXT_PICTURE = "A new picture appears as soon as you start another message."
PICTURE_TOO_MANY = ("Too many new pictures in a short time. Please wait a minute, then press"
                    " New picture.")
PLAYING = "Playing the digits. Type them below; press Listen to hear them again."
EMAIL_FORM = "Please enter an e-mail address such as name@example.com."


def axe_source():
    """axe-core's script, installed with npm into the build folder once."""
    where = os.path.join(BUILD, "npm")
    script = os.path.join(where, "node_modules", "axe-core", "axe.min.js")
    package = os.path.join(where, "node_modules", "axe-core", "package.json")
    try:
        with open(package) as f:
            installed = json.load(f)["version"]
    except (OSError, ValueError, KeyError):
        installed = None
    if installed != AXE_VERSION:
        os.makedirs(where, exist_ok=True)
        # npm trusts the authorities the system trusts too, as every other
        # client here does (node alone keeps its own list).
        env = dict(os.environ)
        if os.path.exists(SYSTEM_CAS):
            env.setdefault("NODE_EXTRA_CA_CERTS", SYSTEM_CAS)
        done = subprocess.run([NPM, "install", "--prefix", where, "--no-save", "--no-audit",
                               "--no-fund", "--loglevel=error", "axe-core@" + AXE_VERSION],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=240)
        if done.returncode != 0:
            raise AssertionError("npm could not install axe-core (registry: npm): "
                                 + done.stdout + done.stderr)
    with open(script) as f:
        return f.read()


class PageTest(PageCase):
    """The demo's page, with the service's audio on."""

    def setUp(self):
        super().setUp()
        self.serve()

    def test_a_visitor_sends_the_form_then_mistypes_the_digits(self):
        first, digits = self.open_page()
        message = "Hello from the page,\nna\u00efve caf\u00e9 \u2713\nbye"

        # Typed in groups, as printed numbers are: the page sends the digits.
        self.fill_in(digits[:3] + " " + digits[3:], message)
        self.status_line(SENT)

        (got,) = self.mail.mails()
        self.assertEqual(got["rcpt_tos"], [RECEIVER])
        self.assertEqual(got["body"], wire_text(
            "You have received a message from frontend.\nname: Zo\u00eb Visitor\n"
            "email: zoe@example.org\nphone: \ncompany: \n" + message))
        self.assertFalse(self.picture_exists(first), "the answered challenge's picture stayed")
        self.assertEqual(set(self.values().values()), {""}, "a sent form is emptied")

        # No new challenge until the visitor starts another message.
        self.assertEqual(self.random.new_calls(), [])
        self.assertEqual(self.browser.evaluate(
            "document.getElementById('captcha-image').hidden"), True)
        self.assertEqual(self.text_of("picture-status"), NEXT_PICTURE)
        self.browser.type_into("textarea[name=message]", "Second try")
        second = self.shown_picture(other_than=first)
        digits = self.random.digits_of(second, LENGTH)
        wrong = digits[:-1] + str((int(digits[-1]) + 1) % 10)
        for selector, text in (("input[name=name]", "Zo\u00eb Visitor"),
                               ("input[name=email]", "zoe@example.org"),
                               ("input[name=captchaDigits]", wrong[:2] + "-" + wrong[2:])):
            self.browser.type_into(selector, text)
        self.browser.click("#send")
        self.status_line(MISMATCH)
        third = self.shown_picture(other_than=second)
        self.random.digits_of(third, LENGTH)  # a fresh challenge, nothing else drawn
        self.assertTrue(self.picture_exists(third))
        self.assertEqual(len(self.mail.mails()), 1)
        # Only the digits are to be typed again.
        self.assertEqual(self.values(), {"name": "Zo\u00eb Visitor", "email": "zoe@example.org",
                                         "phone": "", "company": "", "message": "Second try",
                                         "captchaDigits": ""})
        self.assertEqual(self.browser.focused(), "captchaDigits")
        self.assertEqual(self.server.stderr(), "")

    def test_fields_at_their_limits_go_out_once_however_often_send_is_clicked(self):
        _, digits = self.open_page()
        # 200 and 10000 bytes in letters of two, three and four bytes.
        fields = {"name": "\u0416" * 100, "email": "e" * 190 + "@example.o",
                  "phone": "\u20ac" * 66 + "12", "company": "\U0001d11e" * 50,
                  "message": "\u00e9" * 4999 + "ab", "captchaDigits": digits}
        self.set_values(**fields)
        # A second click while the first is on its way does nothing: Send is
        # disabled as soon as it is pressed.
        pressed = self.browser.evaluate(
            "(() => { const b = document.getElementById('send'); b.click();"
            " const during = [b.disabled, document.getElementById('captcha-reload').disabled];"
            " b.click(); return during; })()")
        self.assertEqual(pressed, [True, True])
        self.status_line(SENT)
        (got,) = self.mail.mails()
        self.assertIn("name: " + fields["name"] + "\r\n", got["body"])
        self.assertTrue(got["body"].endswith(fields["message"] + "\r\n"))
        self.assertFalse(self.browser.evaluate("document.getElementById('send').disabled"))
        self.assertEqual(self.server.stderr(), "")

    def test_the_form_is_checked_before_sending(self):
        challenge, _ = self.open_page()
        good = {"name": "Zo\u00eb", "email": "zoe@example.org", "phone": "", "company": "",
                "message": "Hello", "captchaDigits": "1" * LENGTH}
        cases = [  # field, text, what the field's note says
            ("name", "", "Please enter your name."),
            # 300 bytes in letters of 2: 50 letters to go, told in letters.
            ("name", "\u0416" * 150, "Please shorten this by 50 characters."),
            ("email", "", "Please enter your e-mail address."),
            ("email", "a" * 201, "Please shorten this by 1 character."),
            ("email", "not-an-email", EMAIL_FORM),
            ("email", "zoe@example", EMAIL_FORM),
            ("email", "zoe @example.org", EMAIL_FORM),
            ("email", "zoe@@example.org", EMAIL_FORM),
            ("email", "zoe@example..org", EMAIL_FORM),
            ("phone", "\u20ac" * 67, "Please shorten this by 1 character."),
            ("company", "\U0001d11e" * 51, "Please shorten this by 1 character."),
            ("message", "", "Please enter your message."),
            ("message", "\u00e9" * 5000 + "ab", "Please shorten this by 2 characters."),
            ("captchaDigits", "1" * (LENGTH - 1), "Please type the %d digits" % LENGTH),
            ("captchaDigits", "1" * (LENGTH - 1) + "x", "Please type the %d digits" % LENGTH),
            ("captchaDigits", "1" * (LENGTH + 1), "Please type the %d digits" % LENGTH),
            ("captchaDigits", "12 34-5", "Please type the %d digits" % LENGTH),
            ("captchaDigits", "12.345.6", "Please type the %d digits" % LENGTH),
        ]
        for field, text, note in cases:
            with self.subTest(field=field, length=len(text)):
                self.set_values(**dict(good, **{field: text}))
                self.browser.click("#send")
                self.status_line(CHECK_FORM)
                self.assertEqual(self.invalid_fields(), [field])
                self.assertIn(note, self.text_of(field + "-error"))
                self.assertEqual(self.browser.focused(), field)
                self.assertEqual(self.values()[field], text, "the text was changed")
                # Fixing the text takes the mark away.
                self.browser.evaluate("document.getElementById('status').textContent = ''")
                self.set_values(**{field: good[field]})
                self.browser.evaluate("document.getElementById(%s).dispatchEvent("
                                      "new Event('input', {bubbles: true}))" % json.dumps(field))
                self.assertEqual(self.invalid_fields(), [])
        # Nothing was sent: the challenge is still open.
        self.assertTrue(self.picture_exists(challenge))
        self.assertEqual(self.random.new_calls(), [])
        self.assertEqual(self.server.stderr(), "")

    def test_the_message_counts_the_characters_its_limit_leaves(self):
        self.open_page()
        cases = [  # the message, what its count says
            ("", "10000 characters left"),
            ("Hello", "9995 characters left"),
            # A letter beyond A to Z leaves room for fewer plain ones.
            ("h\u00e9llo", "9994 characters left"),
            ("a" * 9999, "1 character left"),
            ("\u00e9" * 5000, "0 characters left"),
            ("\u00e9" * 5000 + "a", "1 character too many"),
            ("\U0001d11e" * 2501, "1 character too many"),
            ("\u20ac" * 3334 + "ab", "3 characters too many"),
        ]
        for message, count in cases:
            with self.subTest(length=len(message)):
                self.set_values(message=message)
                self.browser.evaluate("document.getElementById('message').dispatchEvent("
                                      "new Event('input', {bubbles: true}))")
                self.assertEqual(self.text_of("message-count"), count)
        self.assertIn("message-count", self.browser.evaluate(
            "document.getElementById('message').getAttribute('aria-describedby')"))

    def test_a_mail_that_fails_brings_a_new_picture_and_keeps_the_text(self):
        first, digits = self.open_page()
        self.mail.stop()
        self.set_values(name="Zo\u00eb", email="zoe@example.org", phone="+49 30 1234",
                        company="Acme", message="Please call me back.")
        self.browser.type_into("#captchaDigits", digits)
        self.browser.click("#send")
        self.status_line(MAIL_FAILED)
        second = self.shown_picture(other_than=first)
        self.random.digits_of(second, LENGTH)
        self.assertEqual(self.values(), {"name": "Zo\u00eb", "email": "zoe@example.org",
                                         "phone": "+49 30 1234", "company": "Acme",
                                         "message": "Please call me back.", "captchaDigits": ""})
        self.assertEqual(self.browser.focused(), "captchaDigits")
        self.assertIn("cannot send email: ", self.server.stderr())

    def test_a_failing_new_picture_is_reported(self):
        self.server.stop()
        self.browser.call("Page.navigate", url=self.nginx.url)
        self.status_line(PICTURE_FAILED, "picture-status")
        # No broken picture: none is shown.
        self.assertEqual(self.browser.evaluate(
            "(() => { const i = document.getElementById('captcha-image');"
            " return [i.hidden, i.getAttribute('src')]; })()"), [True, None])
        self.set_values(name="Zo\u00eb", email="zoe@example.org", message="Hi",
                        captchaDigits="1" * LENGTH)
        self.browser.click("#send")
        self.status_line(NO_PICTURE)
        self.assertEqual(self.browser.focused(), "captcha-reload")

    def test_keyboard_only(self):
        first, _ = self.open_page()
        order = []
        for text in ("Zo\u00eb", "zoe@example.org", "", "", "Typed, not clicked."):
            self.browser.press("Tab")
            order.append(self.browser.focused())
            if text:
                self.browser.call("Input.insertText", text=text)
        self.browser.press("Tab")
        order.append(self.browser.focused())
        self.browser.press("Enter")  # New picture
        second = self.shown_picture(other_than=first)
        digits = self.random.digits_of(second, LENGTH)
        for _ in range(2):  # Listen, then the digits
            self.browser.press("Tab")
            order.append(self.browser.focused())
        self.browser.call("Input.insertText", text=digits)
        self.browser.press("Tab")
        order.append(self.browser.focused())
        self.assertEqual(order, ["name", "email", "phone", "company", "message",
                                 "captcha-reload", "captcha-listen", "captchaDigits", "send"])
        self.browser.press("Enter")
        self.status_line(SENT)
        self.assertEqual(self.browser.focused(), "status")
        self.assertEqual(len(self.mail.mails()), 1)

    def test_accessible_and_laid_out_at_desktop_and_phone_widths(self):
        axe = axe_source()
        os.makedirs(SCREENSHOTS, exist_ok=True)
        layout = ("(() => { const d = document.documentElement;"
                  " const small = [...document.querySelectorAll('button, input, textarea')]"
                  "  .map(e => [e.id, e.getBoundingClientRect()])"
                  "  .filter(([, r]) => r.width < 44 || r.height < 44).map(([id]) => id);"
                  " return {width: window.innerWidth, overflow: d.scrollWidth > d.clientWidth,"
                  "  small}; })()")
        run_axe = ("axe.run(document).then(r => r.violations.map(v =>"
                   " [v.id, v.nodes.map(n => n.target.join(' '))]))")
        for width, height, phone in ((1280, 900, False), (390, 844, True)):
            with self.subTest(width=width):
                self.browser.resize(width, height, phone)
                self.open_page()
                self.assertEqual(self.browser.evaluate(layout),
                                 {"width": width, "overflow": False, "small": []})
                self.browser.evaluate(axe)
                self.assertEqual(self.browser.evaluate(run_axe, wait=True), [])
                self.browser.screenshot(os.path.join(SCREENSHOTS, "page-%dx%d.png"
                                                     % (width, height)))
                # With every mark and message showing.
                self.browser.click("#send")
                self.status_line(CHECK_FORM)
                self.assertEqual(self.browser.evaluate(run_axe, wait=True), [])
                self.browser.screenshot(os.path.join(SCREENSHOTS, "page-%dx%d-marked.png"
                                                     % (width, height)))

    def test_listen_fetches_the_spoken_digits_of_the_shown_picture(self):
        challenge, digits = self.open_page()
        self.browser.click("#captcha-listen")
        self.status_line(PLAYING, "picture-status")
        src = self.browser.evaluate("document.getElementById('captcha-audio').getAttribute('src')")
        self.assertEqual(src, "/captcha/%s.wav" % challenge)
        self.assertFalse(self.browser.evaluate("document.getElementById('captcha-audio').hidden"))
        # The player got the file through nginx, as a WAV the browser reads.
        duration = wait_for("the sound's length", lambda: self.browser.evaluate(
            "(() => { const p = document.getElementById('captcha-audio');"
            " return p.readyState >= 1 && p.duration; })()"))
        self.assertGreater(duration, 1.0)
        self.browser.evaluate(axe_source())
        self.assertEqual(self.browser.evaluate(
            "axe.run(document).then(r => r.violations.map(v => v.id))", wait=True), [])
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.browser.screenshot(os.path.join(SCREENSHOTS, "page-listening.png"))
        conn = http.client.HTTPConnection("127.0.0.1", self.nginx.port, timeout=harness.PATIENCE)
        self.addCleanup(conn.close)
        conn.request("GET", src)
        answer = conn.getresponse()
        body = answer.read()
        self.assertEqual((answer.status, answer.getheader("Content-Type")), (200, "audio/wav"))
        self.assertEqual(body[:4] + body[8:12], b"RIFFWAVE")
        self.assertEqual(os.path.getsize(os.path.join(self.images, challenge + ".wav")), len(body))
        self.assertLessEqual(len(body), 100_000)
        # Listening used nothing up: the digits still send the form.
        self.fill_in(digits, "Heard, not seen.")
        self.status_line(SENT)
        self.assertEqual(len(self.mail.mails()), 1)
        self.assertFalse(os.path.exists(os.path.join(self.images, challenge + ".wav")))

    def test_without_javascript_a_note_says_why_nothing_works(self):
        self.browser.call("Emulation.setScriptExecutionDisabled", value=True)
        self.browser.call("Page.navigate", url=self.nginx.url)
        note = wait_for("the page", lambda: self.browser.evaluate(
            "document.readyState === 'complete' && document.querySelector('main').innerText"))
        self.assertIn("This form needs JavaScript", note)
        # No form to send without the script: it would put the text into a
        # URL.
        self.assertEqual(self.browser.evaluate(
            "document.getElementById('contact').getClientRects().length"), 0)
        self.assertEqual(os.listdir(self.images), [])


class ServiceTest(PageCase):
    """The demo's page against what the service and the proxy offer."""

    def test_listen_is_offered_only_when_the_service_speaks(self):
        self.serve(captcha_audio=False)
        self.open_page()
        self.assertEqual(self.audio_offered(), "no")
        self.assertEqual([self.shown(e) for e in ("captcha-listen", "captcha-listen-hint")],
                         [False, False])
        # Asked once a visit: the next page view asks nothing.
        self.open_page()
        self.assertEqual(self.shown("captcha-listen"), False)
        self.assertEqual(self.server.stderr(), "")

    def test_listen_goes_when_the_service_stops_speaking_during_the_visit(self):
        self.serve()
        first, _ = self.open_page()
        self.assertEqual(self.audio_offered(), "yes")
        # The operator turns the audio off; the visitor's tab still shows Listen.
        self.server.stop()
        self.server = self.start_server(dict(self.keys, captcha_audio=False))
        self.browser.click("#captcha-reload")
        challenge = self.shown_picture(other_than=first)
        self.browser.click("#captcha-listen")
        self.status_line(AUDIO_GONE, "picture-status")
        self.assertEqual([self.shown("captcha-listen"), self.browser.focused()],
                         [False, "captchaDigits"])
        self.assertIsNone(self.browser.evaluate("sessionStorage.getItem('contactd-audio')"))
        self.assertEqual(os.listdir(self.images), [challenge + ".png"])

    def test_new_picture_at_the_proxys_limit_keeps_the_open_challenge(self):
        self.serve(challenges_a_minute=1)
        first, digits = self.open_page()
        self.browser.click("#captcha-reload")
        self.status_line(PICTURE_TOO_MANY, "picture-status")
        self.assertEqual(self.browser.evaluate(
            "(() => { const i = document.getElementById('captcha-image');"
            " return [i.getAttribute('src'), i.hidden, i.naturalWidth]; })()"),
            ["/captcha/%s.png" % first, False, WIDTH])
        self.fill_in(digits, "Sent with the picture I had.")
        self.status_line(SENT)
        self.assertEqual(len(self.mail.mails()), 1)
        # A page opened at the limit has no picture to show, and no broken one.
        self.browser.call("Page.navigate", url=self.nginx.url)
        self.status_line(PICTURE_TOO_MANY, "picture-status")
        self.assertEqual(self.browser.evaluate(
            "(() => { const i = document.getElementById('captcha-image');"
            " return [i.getAttribute('src'), i.hidden]; })()"), [None, True])
        self.assertEqual(self.random.new_calls(), [], "nginx asked the service")


def embed_snippet():
    """The embed as the site builder's guide shows it: the fenced HTML block
    that loads contact.js, in README.md or a file of docs/."""
    sources = [os.path.join(ROOT, "README.md")]
    docs = os.path.join(ROOT, "docs")
    if os.path.isdir(docs):
        sources += sorted(os.path.join(docs, f) for f in os.listdir(docs) if f.endswith(".md"))
    for source in sources:
        with open(source) as f:
            text = f.read()
        for block in text.split("```html\n")[1:]:
            block = block.split("```", 1)[0]
            if "contact.js" in block:
                return block
    raise AssertionError("no embed of contact.js in " + ", ".join(sources))


# A page of the site holding nothing but the embed, in the least a page has
# around it: a title, one main part, one heading (axe-core asks every page
# for those).
EMBED_PAGE = """<!doctype html>
<html lang="%s">
<head><meta charset="utf-8"><title>Contact</title></head>
<body><main><h1>Contact</h1>
%s</main></body>
</html>
"""

# What the German page shows where the English one says CHECK_FORM, SENT.
GERMAN = {"legend": "Sind Sie ein Mensch?", "reload": "Neues Bild",
          "check": "Bitte korrigieren Sie die markierten Felder.",
          "sent": "Vielen Dank, Ihre Nachricht wurde gesendet."}


class EmbedTest(PageCase):
    """The guide's embed on an otherwise empty page, served with contact.js
    from the site's root, in English and German."""

    def setUp(self):
        super().setUp()
        self.snippet = embed_snippet()
        site = os.path.join(self.dir, "site")
        os.mkdir(site)
        shutil.copy(os.path.join(PAGE, "contact.js"), site)
        for name, language in (("index.html", "en"), ("de.html", "de")):
            with open(os.path.join(site, name), "w") as f:
                f.write(EMBED_PAGE % (language, self.snippet))
        self.serve(page=site, captcha_audio_languages="de")

    def test_the_embed_alone_makes_a_working_accessible_form(self):
        self.assertLess(len(self.snippet.splitlines()), 15)
        axe = axe_source()
        run_axe = ("axe.run(document).then(r => r.violations.map(v =>"
                   " [v.id, v.nodes.map(n => n.target.join(' '))]))")
        for language, path, sent, check, legend in (
                ("en", "", SENT, CHECK_FORM, "Are you a person?"),
                ("de", "de.html", GERMAN["sent"], GERMAN["check"], GERMAN["legend"])):
            with self.subTest(language=language):
                _, digits = self.open_page(path)
                self.assertTrue(self.shown("captcha-listen"))
                self.assertEqual(self.browser.evaluate(
                    "document.querySelector('legend').textContent"), legend)
                self.browser.evaluate(axe)
                self.assertEqual(self.browser.evaluate(run_axe, wait=True), [])
                self.browser.click("#send")
                self.status_line(check)
                self.assertEqual(self.browser.evaluate(run_axe, wait=True), [])
                self.fill_in(digits, "From the embed, " + language)
                self.status_line(sent)
        mails = self.mail.mails()
        self.assertEqual([m["body"].rsplit("\r\n", 2)[-2] for m in mails],
                         ["From the embed, en", "From the embed, de"])
        self.assertEqual(self.server.stderr(), "")

    def test_listen_asks_for_the_pages_language(self):
        challenge, _ = self.open_page("de.html")
        self.browser.click("#captcha-listen")
        self.status_line("Die Ziffern werden abgespielt. Geben Sie sie unten ein; dr\u00fccken Sie"
                         " \u201eAnh\u00f6ren\u201c, um sie noch einmal zu h\u00f6ren.",
                         "picture-status")
        path = os.path.join(self.images, challenge + ".wav")
        with open(path, "rb") as f:
            heard = f.read()
        spoken = {}
        conn = self.server.http()
        self.addCleanup(conn.close)
        for language in ("de", None):
            body = {"captchaId": challenge, **({"lang": language} if language else {})}
            conn.request("POST", "/api/captcha/audio", body=json.dumps(body))
            self.assertEqual(conn.getresponse().read(),
                             b'{"success":true,"id":"%s"}' % challenge.encode())
            with open(path, "rb") as f:
                spoken[language] = f.read()
        self.assertEqual(heard, spoken["de"])
        self.assertNotEqual(heard, spoken[None])

    def test_every_language_has_every_text(self):
        self.open_page("de.html")
        tables = self.browser.evaluate(
            "Object.fromEntries(Object.entries(contactForm.texts).map(([l, t]) =>"
            " [l, Object.entries(t).map(([k, v]) => k + ':' + typeof v).sort()]))")
        self.assertIn("de", tables)
        for language, table in tables.items():
            with self.subTest(language=language):
                self.assertEqual(table, tables["en"])


class VoiceTest(harness.ServerTestCase):
    """The language Listen sends with a sound's request: the voice of that
    language where the service keeps one, its own voice otherwise."""

    def sounds(self, languages, *asked):
        """The sounds of one challenge asked for in each language of `asked`
        (None: no "lang"), from a server with captcha_audio_languages
        `languages` (None: the key left out)."""
        keys = dict(captcha_audio=True)
        if languages is not None:
            keys["captcha_audio_languages"] = languages
        server = self.start_server(self.config(**keys))
        conn = server.http()
        self.addCleanup(conn.close)
        conn.request("POST", "/api/captcha/new")
        challenge = json.loads(conn.getresponse().read())["id"]
        sounds = []
        for language in asked:
            body = {"captchaId": challenge, **({"lang": language} if language else {})}
            conn.request("POST", "/api/captcha/audio", body=json.dumps(body))
            answer = conn.getresponse()
            self.assertEqual(answer.status, 200, answer.read())
            answer.read()
            with open(os.path.join(self.images, challenge + ".wav"), "rb") as f:
                sounds.append(f.read())
        self.assertEqual(server.stderr(), "")
        server.stop()
        return sounds

    def test_the_digits_are_spoken_in_the_pages_language_where_one_is_kept(self):
        own, german, french, upper, again = self.sounds("fr, de", None, "de", "fr", "DE", None)
        self.assertNotEqual(german, own)
        self.assertNotEqual(french, own)
        self.assertNotEqual(french, german)
        self.assertEqual((upper, again), (own, own), "only a listed language changes the voice")

    def test_without_the_key_every_language_gets_the_configured_voice(self):
        own, german = self.sounds(None, None, "de")
        self.assertEqual(german, own)

    def test_a_language_outside_the_list_stops_the_start(self):
        for value in ("xx", "../de", "de,,fr", "de fr", "/usr/share/espeak-ng-data/de"):
            with self.subTest(value=value):
                path = self.write_config(self.config(captcha_audio=True,
                                                     captcha_audio_languages=value))
                run = self.run_server("-c", path)
                self.assertEqual((run.returncode, run.stderr), (1, (
                    "ERROR: bad value for 'captcha_audio_languages' in config file \"%s\": "
                    "should be a comma-separated list of cs, da, de, en, es, fi, fr, it, nl, "
                    "pl, pt, sv, each an installed espeak-ng voice\n" % path)))


if __name__ == "__main__":
    unittest.main()
