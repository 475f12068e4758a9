#!/usr/bin/env python3
"""Summary of one `make bench` run: medians over the rounds, ratios against the
comparators, the verdict on each target, the results section of
bench/README.md and the PNG charts beside it (drawn by gnuplot).

    python3 bench/plot.py --raw bench/out/raw.tsv --out bench/out --readme bench/README.md \
        --machine TEXT --mode quick|full --rounds 5 --params TEXT

raw.tsv holds one line per measurement: measure, system, round, value.
"""
import argparse
import glob
import os
import re
import statistics
import subprocess
import sys
from collections import defaultdict

BEGIN = "<!-- results of bench/run.sh: begin -->"
END = "<!-- results of bench/run.sh: end -->"


def load(path):
    data = defaultdict(list)
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 4 or parts[3] == "":
                continue
            try:
                data[(parts[0], parts[1])].append(float(parts[3]))
            except ValueError:
                pass
    return data


def med(data, measure, system):
    v = data.get((measure, system))
    return statistics.median(v) if v else None


def fmt(v, digits=2, unit=""):
    if v is None:
        return "n/a"
    if abs(v) >= 1000:
        s = f"{v:,.0f}".replace(",", " ")
    elif digits == 0:
        s = f"{v:.0f}"
    else:
        s = f"{v:.{digits}f}"
    return s + unit


def ratio(a, b, digits=2):
    if a is None or b is None or b == 0:
        return "n/a"
    return f"{a / b:.{digits}f}×"


def verdict(ok):
    if ok is None:
        return "not measured"
    return "met" if ok else "**missed**"


def cdf_points(files):
    vals = []
    for fn in files:
        with open(fn) as f:
            for line in f:
                try:
                    vals.append(float(line))
                except ValueError:
                    pass
    vals.sort()
    if not vals:
        return []
    pts = []
    n = len(vals)
    steps = 400
    for i in range(steps + 1):
        q = i / steps
        pts.append((vals[min(n - 1, int(q * (n - 1)))], q))
    # The tail, finer.
    for q in (0.995, 0.999, 0.9999):
        pts.append((vals[min(n - 1, int(q * (n - 1)))], q))
    pts.sort()
    return pts


def gnuplot(script):
    try:
        subprocess.run(["gnuplot"], input=script.encode(), check=True, capture_output=True)
        return True
    except (OSError, subprocess.CalledProcessError) as e:
        err = getattr(e, "stderr", b"") or b""
        print(f"plot: gnuplot failed: {e} {err.decode(errors='replace')}", file=sys.stderr)
        return False


def charts(args, data, bench_dir):
    made = []
    # Fan-out latency CDF, Tavrin and the Node ws peer, N = 100 and 1000.
    series = []
    for n in (100, 1000):
        for sysname, label in (("tavrin", "Tavrin"), ("peer", "Node ws")):
            files = sorted(glob.glob(os.path.join(args.out, "latency", f"{sysname}-{n}-s0-r*.txt")))
            pts = cdf_points(files)
            if not pts:
                continue
            fn = os.path.join(args.out, f"cdf-{sysname}-{n}.dat")
            with open(fn, "w") as f:
                for x, q in pts:
                    f.write(f"{max(x, 0.01):.4f} {q:.5f}\n")
            series.append((fn, f"{label}, N = {n}", n, sysname))
    if series:
        png = os.path.join(bench_dir, "fanout_latency_cdf.png")
        plots = []
        styles = {("tavrin", 100): "lc rgb '#c0392b' lw 2", ("peer", 100): "lc rgb '#2471a3' lw 2",
                  ("tavrin", 1000): "lc rgb '#c0392b' lw 2 dt 2", ("peer", 1000): "lc rgb '#2471a3' lw 2 dt 2"}
        for fn, title, n, s in series:
            plots.append(f"'{fn}' using 1:2 with lines {styles[(s, n)]} title '{title}'")
        script = f"""
set terminal pngcairo size 900,520 font 'Sans,11'
set output '{png}'
set title 'Publish-to-receipt latency, all clients, {args.rounds} rounds pooled'
set xlabel 'latency (ms, serverTime to receipt; log scale)'
set ylabel 'share of frames received within'
set logscale x
set grid
set key bottom right
set yrange [0:1]
plot {', '.join(plots)}
"""
        if gnuplot(script):
            made.append(("fanout_latency_cdf.png", "Fan-out latency CDF"))
    # HTTP: requests/s and p99 of the three servers.
    rows = []
    for sysname, label in (("tavrin", "Tavrin /api/ping"), ("nginx", "nginx, 1 worker"), ("python", "python3 http.server")):
        rps, p99 = med(data, "http_rps", sysname), med(data, "http_p99_ms", sysname)
        if rps is not None:
            rows.append((label, rps, p99 if p99 is not None else 0))
    if rows:
        fn = os.path.join(args.out, "http.dat")
        with open(fn, "w") as f:
            for i, (label, rps, p99) in enumerate(rows):
                f.write(f'{i} "{label}" {rps:.0f} {p99:.3f}\n')
        png = os.path.join(bench_dir, "http_keepalive.png")
        script = f"""
set terminal pngcairo size 900,460 font 'Sans,11'
set output '{png}'
set multiplot layout 1,2 title 'HTTP keep-alive, wrk -t1 -c10, medians of {args.rounds} rounds'
set style fill solid 0.8 border -1
set boxwidth 0.6
set grid ytics
set xtics rotate by -20
set yrange [0:*]
set title 'requests per second'
plot '{fn}' using 1:3:xtic(2) with boxes lc rgb '#c0392b' notitle, '' using 1:3:(sprintf('%.0f',$3)) with labels offset 0,0.7 notitle
set title 'p99 latency (ms)'
plot '{fn}' using 1:4:xtic(2) with boxes lc rgb '#2471a3' notitle, '' using 1:4:(sprintf('%.2f',$4)) with labels offset 0,0.7 notitle
unset multiplot
"""
        if gnuplot(script):
            made.append(("http_keepalive.png", "HTTP keep-alive comparison"))
    return made


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--machine", default="")
    ap.add_argument("--mode", default="quick")
    ap.add_argument("--rounds", default="5")
    ap.add_argument("--params", default="")
    args = ap.parse_args()
    data = load(args.raw)
    bench_dir = os.path.dirname(os.path.abspath(args.readme))
    m = lambda k, s="tavrin": med(data, k, s)

    rows = []  # measure, tavrin, comparator, ratio, target, verdict

    # Fan-out.
    tsend = {n: m(f"tsend_cpu_ns_{n}", "floor") for n in (100, 1000)}
    for n in (100, 1000):
        smin, speer_min = m(f"fan_share_min_{n}"), m(f"fan_share_min_{n}", "peer")
        smean, speer_mean = m(f"fan_share_mean_{n}"), m(f"fan_share_mean_{n}", "peer")
        ok = None
        if n == 1000 and smin is not None and smean is not None:
            ok = smean >= 0.999 and smin >= 0.99
        rows.append((f"frames received per client, N = {n} (mean / lowest)",
                     f"{fmt(smean and smean * 100, 2)} % / {fmt(smin and smin * 100, 2)} %",
                     f"{fmt(speer_mean and speer_mean * 100, 2)} % / {fmt(speer_min and speer_min * 100, 2)} %",
                     "", "≥ 99.9 %, none below 99 %" if n == 1000 else "", verdict(ok) if n == 1000 else ""))
    for n, limit in ((100, 1.0), (1000, 10.0)):
        p50, p50p = m(f"fan_p50_{n}"), m(f"fan_p50_{n}", "peer")
        p99, p99p = m(f"fan_p99_{n}"), m(f"fan_p99_{n}", "peer")
        rows.append((f"publish-to-receipt p50, N = {n} (ms)", fmt(p50), fmt(p50p), ratio(p50, p50p), "", ""))
        ok = None if p99 is None else (p99 <= limit and (p99p is None or p99 < p99p))
        rows.append((f"publish-to-receipt p99, N = {n} (ms)", fmt(p99), fmt(p99p), ratio(p99, p99p),
                     f"≤ {limit:g} ms and ahead of the peer", verdict(ok)))
    for n in (100, 1000):
        cpu, cpup = m(f"fan_cpu_{n}"), m(f"fan_cpu_{n}", "peer")
        fps = m(f"fan_frames_per_s_{n}")
        floor = fps * tsend[n] / 1e9 * 100 if fps is not None and tsend[n] is not None else None
        rows.append((f"service CPU during fan-out, N = {n} (% of a core)", fmt(cpu, 1), fmt(cpup, 1), ratio(cpu, cpup), "", ""))
        # The broadcast's own share: the service's CPU during fan-out less its
        # idle CPU with no client (tick loop and the other workers).
        idle0 = m("idle_cpu_0")
        net = cpu - idle0 if cpu is not None and idle0 is not None else None
        ok = None if net is None or floor is None else net <= 1.5 * floor
        rows.append((f"broadcast CPU / (frames × t_send), N = {n}: whole service / less idle",
                     f"{ratio(cpu, floor)} / {ratio(net, floor)}", ratio(cpup, floor), "", "≤ 1.5×", verdict(ok)))
        rss, rssp = m(f"fan_rss_kb_{n}"), m(f"fan_rss_kb_{n}", "peer")
        rows.append((f"RSS during fan-out, N = {n} (MB)", fmt(rss and rss / 1024, 1), fmt(rssp and rssp / 1024, 1),
                     ratio(rss, rssp), "", ""))
    # Remote fan-out (bench/relay_fanout.sh): 1000 windows over two relay nodes, against the same
    # windows connected straight to the console. "Tavrin" is the relay here, the comparator direct.
    rmin, rmean = m("relay_share_min", "relay"), m("relay_share_mean", "relay")
    dmin, dmean = m("relay_share_min", "direct"), m("relay_share_mean", "direct")
    rows.append(("remote fan-out, 1000 windows on 2 relay nodes vs direct: snapshots per window (mean / lowest)",
                 f"{fmt(rmean and rmean * 100, 2)} % / {fmt(rmin and rmin * 100, 2)} %",
                 f"{fmt(dmean and dmean * 100, 2)} % / {fmt(dmin and dmin * 100, 2)} %", "", "≥ 99 % each",
                 verdict(None if rmin is None else rmin >= 0.99)))
    r50, d50 = m("relay_p50", "relay"), m("relay_p50", "direct")
    r99, d99 = m("relay_p99", "relay"), m("relay_p99", "direct")
    rows.append(("remote fan-out publish-to-receipt p50 (ms): relay vs direct", fmt(r50), fmt(d50), ratio(r50, d50), "", ""))
    rows.append(("remote fan-out publish-to-receipt p99 (ms): relay vs direct", fmt(r99), fmt(d99), ratio(r99, d99),
                 "≤ 2× direct", verdict(None if r99 is None or d99 is None else r99 <= 2 * d99)))
    # The clock in a real OBS (bench/obs_real.mjs): the push, on screen (upper bound), and the file path.
    o95, oskip, fp50, fskip = m("obs_push_p95", "obs"), m("obs_push_skipped", "obs"), m("obs_file_p50", "obs"), m("obs_file_skipped", "obs")
    rows.append(("clock in OBS 29, pushed: on screen p95 (ms, upper bound) / seconds skipped",
                 f"{fmt(o95, 0)} / {fmt(oskip, 0)}", "", "", "≤ 100 ms, none skipped",
                 verdict(None if o95 is None or oskip is None else o95 <= 100 and oskip == 0)))
    rows.append(("clock in OBS 29 from fields/clock.txt: on screen p50 (ms) / seconds skipped",
                 f"{fmt(fp50, 0)} / {fmt(fskip, 0)}", "", "", "", ""))
    rows.append(("t_send: one bare send() of the frame, N = 100 / 1000 sockets (µs CPU)",
                 f"{fmt(tsend[100] and tsend[100] / 1000)} / {fmt(tsend[1000] and tsend[1000] / 1000)}", "", "", "floor", ""))
    r100, r1000 = m("fan_rss_kb_100"), m("fan_rss_kb_1000")
    per = (r1000 - r100) / 900 if r100 is not None and r1000 is not None else None
    rr100, rr1000 = m("fan_rss_kb_100", "peer"), m("fan_rss_kb_1000", "peer")
    perp = (rr1000 - rr100) / 900 if rr100 is not None and rr1000 is not None else None
    rows.append(("RSS per further connection, (N=1000 − N=100) / 900 (KiB)", fmt(per, 1), fmt(perp, 1), ratio(per, perp),
                 "≤ 40 KiB", verdict(None if per is None else per <= 40)))

    # Isolation.
    base, stalled = m("fan_p99_100", "tavrin_iso"), m("fan_p99_100", "tavrin_stalled")
    d = stalled - base if base is not None and stalled is not None else None
    rows.append(("others' p99 at N = 100: without / with one stalled client (ms)", f"{fmt(base)} / {fmt(stalled)}", "",
                 "", "moves by ≤ 1 ms", verdict(None if d is None else d <= 1.0)))
    # Action to all screens.
    a50, a99 = m("action_p50"), m("action_p99")
    a50p, a99p = m("action_p50", "peer"), m("action_p99", "peer")
    rows.append(("action to all N = 100 screens, p50 (ms)", fmt(a50), fmt(a50p), ratio(a50, a50p), "", ""))
    rows.append(("action to all N = 100 screens, p99 (ms)", fmt(a99), fmt(a99p), ratio(a99, a99p), "≤ 5 ms",
                 verdict(None if a99 is None else a99 <= 5)))
    # Clock.
    cp50, cp99, cmax = m("clock_pub_p50"), m("clock_pub_p99"), m("clock_pub_max")
    nrounds = m("clock_rounds")
    rows.append((f"round end published after its deadline, {fmt(nrounds, 0)} rounds of 10 s: p50 / p99 / max (ms)",
                 f"{fmt(cp50, 0)} / {fmt(cp99, 0)} / {fmt(cmax, 0)}", "", "", "p99 ≤ 2 ms",
                 verdict(None if cp99 is None else cp99 <= 2)))
    drift, long_s = m("clock_drift_ms"), m("clock_long_s")
    rows.append((f"drift over a {fmt(long_s, 0)}-s round (ms)", fmt(drift, 0), "", "", "zero (±1 ms, the resolution)",
                 verdict(None if drift is None else abs(drift) <= 1)))
    # Idle.
    for n, limit in ((0, 0.1), (10, 0.5)):
        c, cpn = m(f"idle_cpu_{n}"), m(f"idle_cpu_{n}", "peer")
        rows.append((f"idle CPU, {n} clients (% of a core)", fmt(c, 3), fmt(cpn, 3), ratio(c, cpn), f"≤ {limit} %",
                     verdict(None if c is None else c <= limit)))
        rs, rsp = m(f"idle_rss_kb_{n}"), m(f"idle_rss_kb_{n}", "peer")
        rows.append((f"idle RSS, {n} clients (MB)", fmt(rs and rs / 1024, 1), fmt(rsp and rsp / 1024, 1), ratio(rs, rsp),
                     "≤ 8 MB" if n == 10 else "", verdict(None if rs is None else rs / 1024 <= 8) if n == 10 else ""))
        ps, psp = m(f"idle_pss_kb_{n}"), m(f"idle_pss_kb_{n}", "peer")
        rows.append((f"idle PSS, {n} clients (MB; shared library pages divided among their users)",
                     fmt(ps and ps / 1024, 1), fmt(psp and psp / 1024, 1), ratio(ps, psp), "", ""))
        v, vp = m(f"idle_vcsw_{n}"), m(f"idle_vcsw_{n}", "peer")
        rows.append((f"idle voluntary context switches per second, {n} clients", fmt(v, 1), fmt(vp, 1), ratio(v, vp), "", ""))
    wf, wu = m("wake_floor_cpu", "floor"), m("wake_floor_us", "floor")
    rows.append(("floor: a 30-Hz timed wake-up signalling one other thread, nothing else (% of a core; µs per wake)",
                 f"{fmt(wf, 3)} %; {fmt(wu, 0)} µs", "", "", "", ""))
    dc, dr, dv = m("idle_cpu_desktop"), m("idle_rss_kb_desktop"), m("idle_vcsw_desktop")
    if dc is not None:
        rows.append((f"desktop window under Xvfb, idle ({fmt(m('idle_procs_desktop'), 0)} processes): CPU % / RSS MB / vcsw/s",
                     f"{fmt(dc, 2)} / {fmt(dr and dr / 1024, 1)} / {fmt(dv, 1)}", "", "", "", ""))
    # HTTP.
    t, n_, p = m("http_rps"), m("http_rps", "nginx"), m("http_rps", "python")
    tp99, np99, pp99 = m("http_p99_ms"), m("http_p99_ms", "nginx"), m("http_p99_ms", "python")
    rows.append(("HTTP keep-alive requests/s, Tavrin vs nginx (1 worker)", fmt(t, 0), fmt(n_, 0), ratio(t, n_),
                 "≥ 0.5× nginx", verdict(None if t is None or n_ is None else t >= 0.5 * n_)))
    rows.append(("HTTP keep-alive requests/s, Tavrin vs python3 http.server", fmt(t, 0), fmt(p, 0), ratio(t, p, 1),
                 "≥ 50× python", verdict(None if t is None or p is None else t >= 50 * p)))
    rows.append(("HTTP p99 (ms): Tavrin vs nginx (python in the chart)", fmt(tp99, 3), fmt(np99, 3), ratio(tp99, np99),
                 "≤ 1 ms", verdict(None if tp99 is None else tp99 <= 1)))
    # Start-up.
    s, sn, sp = m("startup_ms"), m("startup_ms", "nginx"), m("startup_ms", "python")
    rows.append(("start-up to first answer (ms): Tavrin vs nginx / python", fmt(s, 1), f"{fmt(sn, 1)} / {fmt(sp, 1)}",
                 ratio(s, sn), "≤ 50 ms", verdict(None if s is None else s <= 50)))

    header = "| Measure | Tavrin | Comparator | Ratio | Target | Verdict |\n|---|---|---|---|---|---|\n"
    table = header + "".join("| " + " | ".join(r) + " |\n" for r in rows)

    made = charts(args, data, bench_dir)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(table)

    # Console table.
    w = max(len(r[0]) for r in rows)
    print()
    print(f"{'Measure'.ljust(w)}  {'Tavrin':>22}  {'Comparator':>22}  {'Ratio':>8}  Target / verdict")
    for r in rows:
        print(f"{r[0].ljust(w)}  {r[1]:>22}  {r[2]:>22}  {r[3]:>8}  {r[4]} {r[5]}")

    section = [BEGIN, "", "## Side by side: `make bench`", "",
               f"Latest run: {args.mode} mode, medians of {args.rounds} rounds that alternate Tavrin and its "
               f"comparator ({args.params}). Machine: {args.machine}. Comparators: the Node `ws` peer "
               "(bench/peers/ws_peer.mjs) for fan-out, action and idle rows; nginx (worker_processes 1, static 11-byte "
               "file) and `python3 -m http.server` (same file, as shipped: HTTP/1.0) for HTTP and start-up; the bare `send()` "
               "floor (bench/tsend.cpp) for broadcast CPU. Raw figures: bench/out/raw.tsv and bench/out/run.log.", "",
               table]
    for png, title in made:
        section += [f"![{title}]({png})", ""]
    section.append(END)
    text = open(args.readme).read() if os.path.exists(args.readme) else "# Benchmarks\n"
    block = "\n".join(section) + "\n"
    if BEGIN in text and END in text:
        text = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END) + "\n?", lambda _: block, text, flags=re.S)
    else:
        text = text.rstrip("\n") + "\n\n" + block
    with open(args.readme, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
