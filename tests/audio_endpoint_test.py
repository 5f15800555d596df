"""The audio challenge endpoint of the built server: off by default, and
when on, the spoken digits of an open challenge as a WAV file beside its
picture, without using the challenge up."""

import json
import os
import unittest
import wave

import harness


class AudioEndpointTest(harness.ServerTestCase):
    def post(self, conn, path, body=None):
        conn.request("POST", path, body=body,
                     headers={"Content-Type": "application/json"} if body else {})
        answer = conn.getresponse()
        return answer.status, answer.read()

    def new_challenge(self, conn):
        status, body = self.post(conn, "/api/captcha/new")
        self.assertEqual(status, 200)
        return json.loads(body)["id"]

    def test_off_by_default_the_path_is_not_found(self):
        server = self.start_server()
        conn = server.http()
        self.addCleanup(conn.close)
        challenge = self.new_challenge(conn)
        status, _ = self.post(conn, "/api/captcha/audio", json.dumps({"captchaId": challenge}))
        self.assertEqual(status, 404)
        self.assertEqual(os.listdir(self.images), [challenge + ".png"])

    def test_on_it_speaks_an_open_challenge_without_using_it_up(self):
        server = self.start_server(self.config(captcha_audio=True, captcha_length=4))
        conn = server.http()
        self.addCleanup(conn.close)
        challenge = self.new_challenge(conn)
        for _ in range(2):  # a second listen works: the challenge is still open
            status, body = self.post(conn, "/api/captcha/audio",
                                     json.dumps({"captchaId": challenge}))
            self.assertEqual((status, body),
                             (200, b'{"success":true,"id":"%s"}' % challenge.encode()))
        path = os.path.join(self.images, challenge + ".wav")
        with wave.open(path) as w:
            self.assertEqual((w.getnchannels(), w.getframerate()), (1, 16000))
            self.assertGreater(w.getnframes(), 16000)  # four digits take over a second
        cases = [("unknown id", "POST", json.dumps({"captchaId": "A" * 20}), 418),
                 ("not JSON", "POST", "captchaId=" + challenge, 400),
                 ("GET", "GET", None, 405)]
        for name, method, body, status in cases:
            with self.subTest(name):
                conn.request(method, "/api/captcha/audio", body=body)
                answer = conn.getresponse()
                answer.read()
                self.assertEqual(answer.status, status)
        self.assertEqual(sorted(os.listdir(self.images)),
                         sorted([challenge + ".png", challenge + ".wav"]))
        self.assertEqual(server.stderr(), "")

    def test_unknown_voice_stops_the_start(self):
        path = self.write_config(self.config(captcha_audio=True, captcha_audio_voice="xx-none"))
        run = self.run_server("-c", path)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr,
                         "ERROR: bad value for 'captcha_audio_voice' in config file \"%s\": "
                         "should be the name of an installed espeak-ng voice\n" % path)


if __name__ == "__main__":
    unittest.main()
