"""Answers sent once per loop turn: POST /api/captcha/new on one server core
beside nginx's fixed answer on the same core, in the same run.

    turn.py <server> [<server to compare> ...]

Each server (and nginx with one worker) runs pinned to one CPU, wrk pinned
to two others. Rounds alternate between them; each round runs wrk -t2 -c32 (rate)
and wrk -t1 -c1 (one connection's latency). Reported per program: medians
over the rounds of req/s, the ratio to nginx of the same round, p50/p99 with
one and with 32 connections, and wrk's voluntary context switches per
request (each is a client thread that slept and was woken: the wake-ups the
answers cost the client side).

Settings (environment): ROUNDS (default 5), DURATION (wrk seconds, 4),
SERVER_CPU (default 0), CLIENT_CPUS (default 1-2): on a shared machine, pick
the quietest.
Everything listens on 127.0.0.1 and is stopped at the end.
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

import wire

here = os.path.dirname(os.path.abspath(__file__))
rounds = int(os.environ.get("ROUNDS", "5"))
duration = os.environ.get("DURATION", "4")
server_cpu = os.environ.get("SERVER_CPU", "0")
client_cpus = os.environ.get("CLIENT_CPUS", "1-2")
servers = sys.argv[1:]
if not servers:
    sys.exit("usage: turn.py <server> [<server> ...]")
for tool in ("wrk", "nginx", "taskset"):
    if shutil.which(tool) is None:
        sys.exit("bench/load/http/turn: %s is missing" % tool)

work = tempfile.mkdtemp(prefix="http-turn-")
running = []


def start(argv, port):
    process = subprocess.Popen(["taskset", "-c", server_cpu] + argv,
                               stderr=subprocess.DEVNULL)
    running.append(process)
    wire.wait_port(port, process, "bench/load/http/turn")
    return process


def start_server(binary):
    port = wire.free_port()
    conf = wire.write_config(work, port, "1s")
    return start([binary, "-c", conf], port), port


def start_nginx():
    port = wire.free_port()
    prefix = os.path.join(work, "nginx-%d" % port)
    os.mkdir(prefix)
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write("""daemon off; worker_processes 1; pid %(p)s/nginx.pid;
error_log %(p)s/error.log warn; events { worker_connections 1024; }
http { access_log off; client_body_temp_path %(p)s/b; proxy_temp_path %(p)s/x;
  fastcgi_temp_path %(p)s/f; uwsgi_temp_path %(p)s/u; scgi_temp_path %(p)s/s;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:%(port)d; default_type application/json;
    location / { return 200 '{"success":true,"id":"AAAAAAAAAAAAAAAAAAAA"}'; } } }
""" % {"p": prefix, "port": port})
    return start(["nginx", "-p", prefix, "-c", os.path.join(prefix, "nginx.conf")], port), port


def wrk(port, threads, connections):
    """One wrk run: (fields of its RESULT line, voluntary switches)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_nvcsw
    out = subprocess.run(
        ["taskset", "-c", client_cpus, "wrk", "-t%d" % threads, "-c%d" % connections,
         "-d%ss" % duration, "--timeout", "10s", "-s", os.path.join(here, "post.lua"),
         "http://127.0.0.1:%d/api/captcha/new" % port],
        capture_output=True, text=True, check=True).stdout
    switches = resource.getrusage(resource.RUSAGE_CHILDREN).ru_nvcsw - before
    line = next(l for l in out.splitlines() if l.startswith("RESULT"))
    fields = dict(kv.split("=") for kv in line.split()[1:])
    return {k: float(v) for k, v in fields.items()}, switches


def measure(name, starter):
    process, port = starter()
    try:
        wrk(port, 2, 32)  # warm-up: connections, arenas, the folder
        rate, switches = wrk(port, 2, 32)
        single, _ = wrk(port, 1, 1)
    finally:
        process.terminate()
        process.wait()
        running.remove(process)
    return {"rps": rate["rps"], "p50_32": rate["p50_us"], "p99_32": rate["p99_us"],
            "p50_1": single["p50_us"], "p99_1": single["p99_us"],
            "errors": rate["errors"] + rate["non2xx"],
            "switches": switches / max(rate["requests"], 1)}


try:
    names = ["nginx"] + servers
    results = {n: [] for n in names}
    for r in range(rounds):
        order = names if r % 2 == 0 else [names[0]] + servers[::-1]
        for name in order:
            starter = start_nginx if name == "nginx" else (lambda b=name: start_server(b))
            results[name].append(measure(name, starter))
    print("load %s, %d rounds of %ss, server and nginx on CPU %s, wrk on CPUs %s"
          % (open("/proc/loadavg").read().split()[0], rounds, duration, server_cpu,
             client_cpus))
    print("%-28s %9s %7s %8s %8s %8s %8s %9s %6s" % (
        "program", "req/s", "/nginx", "p50@1", "p99@1", "p50@32", "p99@32",
        "wake/req", "errors"))
    for name in names:
        rows = results[name]
        med = {k: statistics.median(x[k] for x in rows) for k in rows[0]}
        ratio = statistics.median(x["rps"] / n["rps"] for x, n in zip(rows, results["nginx"]))
        print("%-28s %9.0f %7.3f %8.0f %8.0f %8.0f %8.0f %9.3f %6.0f" % (
            name[-28:], med["rps"], ratio, med["p50_1"], med["p99_1"], med["p50_32"],
            med["p99_32"], med["switches"], sum(x["errors"] for x in rows)))
finally:
    for p in running:
        p.terminate()
        p.wait()
    shutil.rmtree(work, ignore_errors=True)
