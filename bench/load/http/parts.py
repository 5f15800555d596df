"""Groups a perf report of the server (perf report --no-children --sort
dso,sym --stdio, on standard input) into the parts of one request, and
prints each part's share and its microseconds of the request's processor
time given as the argument.

usage: perf report ... | parts.py <cpu_us per request>
"""

import re
import sys

# (part, pattern over "dso symbol"), the first match wins.
PARTS = [
    ("kernel tmpfs and file calls", r"\[k\] .*(shmem|dentry|inode|d_alloc|d_lookup|lookup|path|namei|open|unlink|vfs_|filp|file|fsnotify|security|iput|evict|xattr|simple_|generic_perform_write|copy_page_from|shmem|lockref|rwsem|_raw_spin_lock$)"),
    ("kernel TCP, loopback, epoll", r"\[k\] .*(tcp|skb|sock|inet|ip_|ipv4|net_|netif|__dev_|loopback|napi|epoll|ep_|sk_|__sys_recv|__sys_send|recv|send|poll|softirq|nf_|dst_|__napi|rps|validate_xmit|sch_|qdisc)"),
    # A wake-up ends by restoring interrupts, which a virtual machine charges
    # to the unlock.
    ("kernel scheduling, wake-ups", r"\[k\] .*(schedule|wake|futex|enqueue|dequeue|pick_|update_|select_task|ttwu|switch|idle|hrtimer|tick|clock|cpu|_raw_spin_unlock_irq)"),
    ("kernel other (entry, copies, memory)", r"\[k\] "),
    ("draw (image, generator, waves)", r"captchaengine::|siphash|siprng|__cos|__sin|CpuHas"),
    # The only sort on the server's path is the Huffman code's.
    ("encode (run tokens, Huffman, PNG)", r"flate::|png::|libdeflate|introsort|insertion_sort"),
    ("seed HMAC (SHA-256)", r"sha256|SHA256|libcrypto"),
    ("Asio, Beast, connection code", r"boost::|http::|asio|beast"),
    ("malloc, free, memcpy and other libc", r"libc\.so|malloc|free|memcpy|memmove|memset|operator new|operator delete"),
    ("store, handler and the rest", r"."),
]


def main():
    cpu_us = float(sys.argv[1]) if len(sys.argv) > 1 else 0.0
    totals = {name: 0.0 for name, _ in PARTS}
    # The largest symbols of the catch-all parts, to show what they hold.
    caught = {"kernel other (entry, copies, memory)": [], "store, handler and the rest": []}
    line_re = re.compile(r"^\s+([0-9.]+)%\s+(\S+)\s+(\[.\])\s+(.*)$")
    for line in sys.stdin:
        m = line_re.match(line)
        if not m:
            continue
        share, dso, kind, sym = float(m.group(1)), m.group(2), m.group(3), m.group(4)
        text = "%s %s %s" % (dso, kind, sym)
        for name, pattern in PARTS:
            if re.search(pattern, text):
                totals[name] += share
                if name in caught:
                    caught[name].append((share, sym))
                break
    print("%-40s %7s %7s" % ("part", "share", "us"))
    for name, _ in PARTS:
        print("%-40s %6.1f%% %7.1f" % (name, totals[name], totals[name] * cpu_us / 100))
    print("%-40s %6.1f%% %7.1f" % ("all", sum(totals.values()), cpu_us))
    for name, symbols in caught.items():
        top = sorted(symbols, reverse=True)[:8]
        print("%s: %s" % (name, ", ".join("%s %.1f%%" % (s, p) for p, s in top)))


if __name__ == "__main__":
    main()
