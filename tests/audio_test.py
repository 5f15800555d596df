"""The audio challenge as a recogniser hears it: sounds written by the
operator's preview tool (the engine's own assembly) are decoded as WAV and
run through Debian's offline speech recogniser, restricted to a grammar of
digits. The clean assembly must be understood; its background must make the
machine fail. Both figures are printed.

The tool runs with getrandom preloaded to a fixed stream (FAKE_GETRANDOM),
so the fifty challenges, and the figures, are the same on every run.
"""

import os
import subprocess
import tempfile
import unittest
import wave

import harness

PREVIEW = os.environ.get("PREVIEW", "")
FAKE_GETRANDOM = os.environ.get("FAKE_GETRANDOM", "")
MODEL = "/usr/share/pocketsphinx/model/en-us"
# A voice of espeak-ng's that the recogniser's American acoustic model
# follows well; with the plain "en" voice it misses a third of the digits
# even in silence, which says more about the recogniser than about a
# listener.
VOICE = "en-us+klatt4"
WORDS = {"zero": "0", "oh": "0", "one": "1", "two": "2", "three": "3",
         "four": "4", "five": "5", "six": "6", "seven": "7", "eight": "8",
         "nine": "9"}


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (x != y))
    return row[-1]


class AudioTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="audio-test.")
        self.grammar = os.path.join(self.tmp.name, "digits.gram")
        with open(self.grammar, "w") as f:
            f.write("#JSGF V1.0;\ngrammar digits;\n<digit> = %s;\n"
                    "public <digits> = <digit>+;\n" % " | ".join(WORDS))

    def tearDown(self):
        self.tmp.cleanup()

    def sounds(self, noise, count=50, length=6):
        """(digits, path) of `count` sounds from the preview tool."""
        out = os.path.join(self.tmp.name, "noise" if noise else "clean")
        env = dict(os.environ,
                   LD_PRELOAD=harness.preload_with_sanitizers(PREVIEW, FAKE_GETRANDOM))
        listing = subprocess.run(
            [PREVIEW, "-n", str(count), "-length", str(length), "-audio", VOICE,
             "-noise", "true" if noise else "false", "-out", out],
            env=env, capture_output=True, text=True, check=True).stdout
        result = []
        for line in listing.splitlines():
            png, digits = line.split()
            result.append((digits, png[:-len(".png")] + ".wav"))
        return result

    def heard(self, path):
        """The digits the recogniser hears in the WAV file at `path`."""
        wide = os.path.join(self.tmp.name, "heard.wav")
        # The recogniser reads 16-bit samples only.
        subprocess.run(["sox", path, "-b", "16", wide], check=True)
        text = subprocess.run(
            ["pocketsphinx_continuous", "-infile", wide, "-jsgf", self.grammar,
             "-hmm", MODEL + "/en-us", "-dict", MODEL + "/cmudict-en-us.dict"],
            capture_output=True, text=True, check=True).stdout
        return "".join(WORDS[w] for w in text.split() if w in WORDS)

    def recognised(self, noise):
        """The share of digits recognised over fifty sounds."""
        errors = total = 0
        for digits, path in self.sounds(noise):
            errors += edit_distance(digits, self.heard(path))
            total += len(digits)
        return 1 - errors / total

    def test_wav_is_playable_pcm_growing_with_the_digits(self):
        sizes = []
        for length in (1, 6, 12):
            (_, path), = self.sounds(True, count=1, length=length)
            with wave.open(path) as w:
                self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()),
                                 (1, 1, 16000))
                self.assertEqual(w.getnframes() + 44, os.path.getsize(path))
                sizes.append(w.getnframes())
        self.assertLess(sizes[0], sizes[1])
        self.assertLess(sizes[1], sizes[2])
        self.assertLessEqual(sizes[1] + 44, 100_000)

    def test_recogniser_understands_the_voice_but_not_the_noise(self):
        clean = self.recognised(noise=False)
        noisy = self.recognised(noise=True)
        print("\ndigits recognised: clean %.3f, with background %.3f" % (clean, noisy))
        self.assertGreaterEqual(clean, 0.95)
        self.assertLess(noisy, clean - 0.4)


if __name__ == "__main__":
    unittest.main()
