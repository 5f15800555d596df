"""What the mail benchmarks share: one HTTP/1.1 request on a socket, waiting for
the server to listen, starting it."""

import os
import resource
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))

import harness  # noqa: E402


def request(conn, method, path, body=b""):
    conn.sendall(b"%s %s HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n%s"
                 % (method, path, len(body), body))
    reader = conn.makefile("rb")
    status = int(reader.readline().split()[1])
    length = 0
    while True:
        line = reader.readline()
        if line in (b"\r\n", b""):
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return status, reader.read(length)


def wait(port):
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the server never listened")


def start_server(server_bin, work, name, port, mail_port, extra="", open_files=None):
    """Starts the server on `port`, mailing to `mail_port`, with the settings
    `extra` added, its pictures in <work>/<name>-images, the preloaded
    getrandom (FAKE_GETRANDOM) logging to <work>/<name>-getrandom.log and its
    standard error in <work>/<name>-server.err; under an open-files limit
    when `open_files` is set. Returns the process and the two paths."""
    images = os.path.join(work, name + "-images")
    os.makedirs(images, exist_ok=True)
    conf = os.path.join(work, name + ".conf")
    with open(conf, "w") as f:
        f.write('bind_host = "127.0.0.1"\nbind_port = %d\nsmtp_host = "127.0.0.1"\n'
                'smtp_port = %d\nsmtp_username = "form@example.com"\nsmtp_password = "x"\n'
                'smtp_receiver = "sales@example.com"\ncaptcha_directory = "%s"\n'
                'captcha_expiration = "30m"\n%s' % (port, mail_port, images, extra))
    log = os.path.join(work, name + "-getrandom.log")
    if os.path.exists(log):
        os.remove(log)
    env = dict(os.environ, FAKE_GETRANDOM_LOG=log,
               LD_PRELOAD=harness.preload_with_sanitizers(server_bin, os.environ["FAKE_GETRANDOM"]))
    limit = None
    if open_files:
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
    errors_path = os.path.join(work, name + "-server.err")
    with open(errors_path, "wb") as errors:
        process = subprocess.Popen([server_bin, "-c", conf], env=env, stdout=subprocess.DEVNULL,
                                   stderr=errors, preexec_fn=limit)
    try:
        wait(port)
    except RuntimeError:
        process.kill()
        process.wait()
        raise
    return process, log, errors_path
