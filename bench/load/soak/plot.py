"""Draws the soak's samples (samples.csv) into one PNG of four panels:
resident memory, descriptors and threads, pictures on disk against their
bound, and requests per second by kind.
    /usr/bin/python3 plot.py <samples.csv> <out.png> [picture bound]
"""

import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(samples_path, png_path, bound=None):
    with open(samples_path) as f:
        rows = [{k: float(v) for k, v in row.items()} for row in csv.DictReader(f)]
    t = [r["seconds"] for r in rows]
    fig, axes = plt.subplots(4, 1, figsize=(10, 12), sharex=True)
    axes[0].plot(t, [r["rss_kib"] / 1024 for r in rows], marker=".")
    axes[0].set_ylabel("resident memory (MiB)")
    axes[0].set_ylim(bottom=0)
    axes[1].plot(t, [r["descriptors"] for r in rows], marker=".", label="open descriptors")
    axes[1].plot(t, [r["threads"] for r in rows], marker=".", label="threads")
    axes[1].set_ylim(bottom=0)
    axes[1].legend()
    axes[2].plot(t, [r["pictures"] for r in rows], marker=".", label="pictures on disk")
    if bound:
        axes[2].axhline(float(bound), color="red", linestyle="--", label="rate x lifetime")
    axes[2].set_ylim(bottom=0)
    axes[2].legend()
    kinds = ["challenges", "right_answers", "wrong_answers", "malformed", "slow", "mails"]
    for kind in kinds:
        rates = [0.0] + [(b[kind] - a[kind]) / max(b["seconds"] - a["seconds"], 1e-9)
                         for a, b in zip(rows, rows[1:])]
        axes[3].plot(t, rates, marker=".", label=kind.replace("_", " "))
    axes[3].set_ylabel("per second")
    axes[3].set_xlabel("seconds")
    axes[3].legend(ncol=3, fontsize="small")
    errors = int(rows[-1]["errors"])
    fig.suptitle("contactd soak: %d s, %d challenges, %d mails, %d errors"
                 % (t[-1], rows[-1]["challenges"], rows[-1]["mails"], errors))
    fig.tight_layout()
    fig.savefig(png_path, dpi=80)


if __name__ == "__main__":
    main(*sys.argv[1:])
