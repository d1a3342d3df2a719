#!/usr/bin/python3
"""Charts of one benchmark run: reads the JSON that tarvelin_bench writes
(--results) and draws SVG files with matplotlib.

    bench/plot.py RESULTS.json OUTDIR

fanout-pty.svg   aggregate and slowest-client rate against the number of
                 clients, tarvelin against ser2net on a pty
fanout-fifo.svg  the same for tarvelin alone on the FIFO: plain, TLS, WebSocket
rss.svg          peak RSS against the number of clients
cost.svg         what serving costs against the number of clients: peak RSS
                 and CPU seconds per GiB delivered, tarvelin and ser2net
ratios.svg       one bar per scenario: tarvelin against its peer
"""

import json
import os
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

CLIENTS = [1, 2, 4, 8, 16, 31]

# series key -> (legend, bridge, colour, marker)
SERIES = {
    "fifo": ("tarvelin, plain TCP", "tarvelin", "tab:blue", "o"),
    "tls": ("tarvelin, TLS", "tarvelin", "tab:green", "s"),
    "ws": ("tarvelin, WebSocket", "tarvelin", "tab:purple", "^"),
    "pty": ("tarvelin, plain TCP", "tarvelin", "tab:blue", "o"),
    "pty-ser2net": ("ser2net, plain TCP", "ser2net", "tab:orange", "D"),
}

plt.rcParams.update({
    "figure.dpi": 100,
    "font.size": 10,
    "axes.grid": True,
    "grid.alpha": 0.3,
    "svg.fonttype": "none",  # text stays text: smaller files, searchable
    "svg.hashsalt": "tarvelin",  # the same run gives the same file
})


def subtitle(res):
    s = "run of %s, median of %d run%s each" % (res["made"], res["runs"], "" if res["runs"] == 1 else "s")
    if res.get("quick"):
        s += "\nQUICK SMOKE RUN: tiny transfers, the figures mean nothing"
    return s


def sweep(res, series, bridge):
    """[(clients, median)] of the sweep points that succeeded."""
    pts = []
    for c in res["cases"]:
        if c["series"] != series:
            continue
        for b in c["bridges"]:
            if b["name"] == bridge and b["median"]["status"] == "ok":
                pts.append((c["clients"], b["median"]))
    return sorted(pts, key=lambda p: p[0])


def raw_rate(res, rid):
    for r in res["raw"]:
        if r["id"] == rid and r["median"]["status"] == "ok":
            return r["median"]["mbps"]
    return None


def clients_axis(ax):
    ax.set_xscale("log", base=2)
    ax.set_xticks(CLIENTS)
    ax.set_xticklabels([str(n) for n in CLIENTS])
    ax.set_xlim(0.85, 36)
    ax.minorticks_off()
    ax.set_xlabel("clients")


def fanout(res, keys, title, raw_id, raw_label, path):
    fig, (agg, slow) = plt.subplots(1, 2, figsize=(11, 4.6))
    drawn = False
    for key in keys:
        label, bridge, colour, marker = SERIES[key]
        pts = sweep(res, key.split("-")[0], bridge)
        if not pts:
            label += " (no data)"
        xs = [p[0] for p in pts]
        agg.plot(xs, [p[1]["mbps"] for p in pts], marker=marker, color=colour, label=label)
        slow.plot(xs, [p[1]["slow_mbps"] for p in pts], marker=marker, color=colour, label=label)
        drawn = drawn or bool(pts)
    raw = raw_rate(res, raw_id)
    for ax in (agg, slow):
        if raw:
            ax.axhline(raw, color="grey", linestyle="--", linewidth=1, label=raw_label + " (%.0f MB/s)" % raw)
        clients_axis(ax)
        ax.set_ylim(bottom=0)
        ax.set_ylabel("MB/s (10^6 bytes per second)")
    agg.set_title("Aggregate rate: the sum over all clients")
    slow.set_title("Slowest client's rate")
    agg.legend(loc="upper left", fontsize=9)
    fig.suptitle(title + "\n" + subtitle(res), fontsize=11)
    fig.tight_layout()
    if drawn:
        fig.savefig(path)
    plt.close(fig)
    return drawn


def rss(res, path):
    fig, ax = plt.subplots(figsize=(10, 4.8))
    drawn = False
    for key, label in (("fifo", "tarvelin, FIFO, plain TCP"), ("tls", "tarvelin, FIFO, TLS"),
                       ("ws", "tarvelin, FIFO, WebSocket"), ("pty", "tarvelin, pty, plain TCP"),
                       ("pty-ser2net", "ser2net, pty, plain TCP")):
        _, bridge, colour, marker = SERIES[key]
        pts = sweep(res, key.split("-")[0], bridge)
        style = "--" if key == "pty" else "-"
        if not pts:
            label += " (no data)"
        ax.plot([p[0] for p in pts], [p[1]["hwm_mib"] for p in pts], marker=marker, color=colour, linestyle=style, label=label)
        drawn = drawn or bool(pts)
    ax.axhline(16, color="red", linestyle=":", linewidth=1, label="target for tarvelin: 16 MiB")
    clients_axis(ax)
    ax.set_ylabel("peak RSS, MiB\n(VmHWM of the bridge's processes)")
    ax.set_ylim(0, max(ax.get_ylim()[1], 17) * 1.05)
    ax.set_title("Peak memory while COM sends to every client at full speed\n" + subtitle(res), fontsize=11)
    ax.legend(loc="center left", bbox_to_anchor=(1.01, 0.5), fontsize=9)
    fig.tight_layout()
    if drawn:
        fig.savefig(path)
    plt.close(fig)
    return drawn


def cost(res, path):
    fig, (mem, cpu) = plt.subplots(1, 2, figsize=(11, 4.6))
    drawn = False
    for key, label in (("pty", "tarvelin, pty"), ("pty-ser2net", "ser2net, pty"), ("fifo", "tarvelin, FIFO")):
        _, bridge, colour, marker = SERIES[key]
        pts = sweep(res, key.split("-")[0], bridge)
        style = "--" if key == "fifo" else "-"
        if not pts:
            label += " (no data)"
        xs = [p[0] for p in pts]
        mem.plot(xs, [p[1]["hwm_mib"] for p in pts], marker=marker, color=colour, linestyle=style, label=label)
        cpu.plot(xs, [p[1]["cpu_s_per_gib"] for p in pts], marker=marker, color=colour, linestyle=style, label=label)
        drawn = drawn or bool(pts)
    for ax in (mem, cpu):
        clients_axis(ax)
        ax.set_ylim(bottom=0)
    mem.set_ylabel("peak RSS, MiB (VmHWM)")
    cpu.set_ylabel("CPU s per GiB delivered (user + system)")
    mem.set_title("Memory")
    cpu.set_title("CPU per byte delivered (over all clients)")
    mem.legend(loc="lower right", fontsize=9)
    fig.suptitle("What serving N clients costs, COM -> N clients at full speed\n" + subtitle(res), fontsize=11)
    fig.tight_layout()
    if drawn:
        fig.savefig(path)
    plt.close(fig)
    return drawn


def ratios(res, path):
    bars = res["ratios"]
    if not bars:
        return False
    fig, ax = plt.subplots(figsize=(11, 2.2 + 0.3 * len(bars)))
    labels, values, notes = [], [], []
    for b in bars:
        how = b["metric"] + ("" if b["higher_better"] else ", lower is better")
        peer = b["peer"] + (", another medium" if b["other_medium"] else "")
        labels.append("%s vs %s (%s)" % (b["case"], peer, how))
        ok = b["status"] == "ok"
        values.append(b["advantage"] if ok else None)
        notes.append("%.2fx" % b["advantage"] if ok else "n/a: not supported yet" if b["status"] == "na" else "failed")
    ys = list(range(len(bars)))[::-1]
    got = [v for v in values if v]
    lo = min(got + [1.0]) / 1.8
    hi = max(got + [1.0]) * 1.8
    ax.set_xscale("log", base=2)
    ax.set_xlim(min(lo, 0.4), max(hi, 2.5))
    ticks = [2.0 ** k for k in range(-8, 9) if ax.get_xlim()[0] <= 2.0 ** k <= ax.get_xlim()[1]]
    ax.set_xticks(ticks)
    ax.set_xticklabels(["%gx" % t for t in ticks])
    ax.minorticks_off()
    for y, v, n, b in zip(ys, values, notes, bars):
        if v:
            # From 1 to the ratio: right is tarvelin's way, left the peer's.
            ax.barh(y, v - 1, left=1, color="tab:green" if v >= 1 else "tab:red", alpha=0.8, edgecolor="black",
                    linewidth=0.5, hatch="//" if b["other_medium"] else "")
            ax.text(v * 1.05 if v >= 1 else v / 1.05, y, n, va="center", ha="left" if v >= 1 else "right", fontsize=8)
        else:
            ax.text(1.08, y, n, va="center", fontsize=8, color="dimgrey", style="italic")
    ax.axvline(1, color="black", linewidth=1)
    ax.set_yticks(ys)
    ax.set_yticklabels(labels, fontsize=8)
    ax.set_ylim(-0.7, len(bars) - 0.3)
    ax.grid(axis="y", visible=False)
    ax.set_xlabel("tarvelin's advantage, x (log scale): tarvelin / peer for rates, peer / tarvelin for times and memory\n"
                  "right of 1: tarvelin better; left: the peer better")
    from matplotlib.patches import Patch
    ax.legend(handles=[Patch(facecolor="tab:green", alpha=0.8, label="tarvelin better"),
                       Patch(facecolor="tab:red", alpha=0.8, label="peer better"),
                       Patch(facecolor="white", edgecolor="black", hatch="//",
                             label="peer reads a TCP source, not the FIFO")],
              loc="best", fontsize=8)
    ax.set_title("Each scenario: tarvelin against the peer in the same run\n" + subtitle(res), fontsize=11)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: plot.py RESULTS.json OUTDIR\n")
        return 2
    with open(sys.argv[1]) as f:
        res = json.load(f)
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    made = []
    jobs = (
        ("fanout-pty.svg", lambda p: fanout(res, ("pty", "pty-ser2net"), "COM -> N clients on a pseudo-terminal: tarvelin and ser2net",
                                            "pty master -> slave", "raw pty, no bridge", p)),
        ("fanout-fifo.svg", lambda p: fanout(res, ("fifo", "tls", "ws"), "COM -> N clients from a FIFO pair: tarvelin by client kind",
                                             "FIFO writer -> reader", "raw FIFO, no bridge", p)),
        ("rss.svg", lambda p: rss(res, p)),
        ("cost.svg", lambda p: cost(res, p)),
        ("ratios.svg", lambda p: ratios(res, p)),
    )
    for name, draw in jobs:
        path = os.path.join(out, name)
        if draw(path):
            made.append(path)
        else:
            print("plot: no data for " + path + " in this run, not written")
    for p in made:
        print("plot: " + p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
