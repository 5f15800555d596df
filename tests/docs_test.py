"""The README and the documentation in docs/ read as one: every relative link
reaches a file of the tree and, with a #fragment, a heading of that file;
every guide is linked from the README; each document has a heading of its
own for every fragment the others point to; and the alert rules the
operator's guide offers are rules Prometheus' own checker takes.

DOCS (the environment) names another folder holding README.md and docs/, for
checking a draft; the checkout by default.
"""

import os
import re
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.environ.get("DOCS") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINK = re.compile(r"\[[^\]]+\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)


def documents():
    names = ["README.md"]
    folder = os.path.join(ROOT, "docs")
    if os.path.isdir(folder):
        names += sorted(os.path.join("docs", n) for n in os.listdir(folder) if n.endswith(".md"))
    return names


def slug(heading):
    """The fragment a Markdown renderer gives a heading: lower case, spaces
    as hyphens, other punctuation dropped."""
    text = re.sub(r"`", "", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def headings(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    return {slug(h) for h in re.findall(r"^#{1,6} (.+)$", text, re.M)}


def links(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    return [target for target in LINK.findall(text) if "://" not in target]


class DocsTest(unittest.TestCase):

    def test_slugs(self):
        cases = [
            ("POST /api/captcha/new", "post-apicaptchanew"),
            ("1. Install the package", "1-install-the-package"),
            ("The site builder's guide", "the-site-builders-guide"),
            ("Metrics and alerts", "metrics-and-alerts"),
            ("`-t`: checking", "-t-checking"),
        ]
        for heading, expected in cases:
            with self.subTest(heading):
                self.assertEqual(slug(heading), expected)

    def test_every_link_reaches_its_file_and_heading(self):
        for doc in documents():
            for target in links(doc):
                with self.subTest(doc=doc, link=target):
                    path, _, fragment = target.partition("#")
                    resolved = os.path.normpath(os.path.join(os.path.dirname(doc), path)) \
                        if path else doc
                    self.assertTrue(os.path.exists(os.path.join(ROOT, resolved)), resolved)
                    if fragment:
                        self.assertTrue(resolved.endswith(".md"), resolved)
                        self.assertIn(fragment, headings(resolved))

    def test_the_readme_leads_to_every_guide(self):
        guides = [d for d in documents() if d.startswith("docs" + os.sep)]
        linked = {os.path.normpath(t.partition("#")[0]) for t in links("README.md")}
        for guide in guides:
            with self.subTest(guide):
                self.assertIn(guide, linked)

    def test_the_alert_rules_are_valid(self):
        with open(os.path.join(ROOT, "docs", "operator.md"), encoding="utf-8") as f:
            text = f.read()
        # The indented block that begins with "groups:".
        block = re.search(r"^    groups:\n(?:^(?:    .*)?\n)+", text, re.M)
        self.assertIsNotNone(block)
        rules = textwrap.dedent(block.group(0))
        self.assertIn("contactd_test_mode", rules)
        with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
            f.write(rules)
            f.flush()
            checked = subprocess.run(["promtool", "check", "rules", f.name],
                                     capture_output=True, text=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


if __name__ == "__main__":
    unittest.main()
