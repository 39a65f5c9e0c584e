#!/usr/bin/env python3
"""Every benchmark of loomcrest against its peer, interleaved, as one Markdown table.

  bench/run_all.py --build build [--quick] [--dir /var/tmp] [--skip NAME,...]

Sections (names for --skip): download, proxy, segments, ratelimit, pause, window, idle, jobs, api, dcc, checksum,
webui, parallel; soak
(the soak and fault runs, 20 minutes and more) only with --only soak.
--quick: 256 MiB instead of 1 GiB (--size-mib, --trials, --jobs override), 3 rounds instead of 5 (the segments
rows without a cap: at least 7), 20 pause trials, 300 small jobs,
shorter rate and idle windows. Prints the machine's load before and after: absolute
times vary with it, ratios less so.
BENCH_WRAP: a command put before the worker under test in the jobs section (for example
"perf record -g -o /tmp/jobs.perf" or "strace -f -tt -o /tmp/jobs.trace"). The section stops the
wrapper with SIGTERM; a wrapper that detaches instead (strace does) leaves the worker running.
"""
import argparse
import importlib.util
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1024 * 1024


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, path))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


dl = load("dlbench", "download/run.py")
rows = []


def row(measure, ours, peer, ratio, goal, met):
    if isinstance(met, str):
        shown = met
    else:
        shown = "" if met is None else ("yes" if met else "**no**")
    rows.append((measure, ours, peer, "" if ratio is None else f"{ratio:.2f}", goal, shown))
    print(f"  {measure}: ours {ours}, peer {peer}, ratio {rows[-1][3]}, goal {goal} -> {rows[-1][5]}", flush=True)


def med(xs):
    return statistics.median(xs)


def wait_for(pred, timeout=30.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if pred():
                return True
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(step)
    return False


def stop(p):
    if p and p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def timed_shell(script):
    t0 = time.monotonic()
    subprocess.run(["sh", "-c", script], check=True)
    return time.monotonic() - t0


# --- HTTP download through proxies -------------------------------------------------------------

def start_proxies(work):
    """dante (SOCKS5) and tinyproxy (HTTP CONNECT) on loopback; their processes and ports."""
    dport, tport = dl.free_port(), dl.free_port()
    with open(f"{work}/danted.conf", "w") as f:
        f.write(f"logoutput: {work}/danted.log\ninternal: 127.0.0.1 port = {dport}\nexternal: 127.0.0.1\n"
                "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect }\n")
    with open(f"{work}/tinyproxy.conf", "w") as f:
        f.write(f"Port {tport}\nListen 127.0.0.1\nTimeout 600\nMaxClients 50\nAllow 127.0.0.1\n"
                f"LogFile \"{work}/tinyproxy.log\"\nLogLevel Warning\n"
                + ("User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""))
    os.chmod(work, 0o777)
    procs = [subprocess.Popen(["danted", "-f", f"{work}/danted.conf", "-p", f"{work}/danted.pid"]),
             subprocess.Popen(["tinyproxy", "-d", "-c", f"{work}/tinyproxy.conf"])]
    for port in (dport, tport):
        if not wait_for(lambda: socket.create_connection(("127.0.0.1", port), 1).close() is None):
            sys.exit(f"proxy on port {port} did not start")
    return procs, dport, tport


def bench_proxy(a, work):
    if not shutil.which("danted") or not shutil.which("tinyproxy"):
        print("  proxy: danted or tinyproxy missing (scripts/setup.sh installs them); skipped")
        return
    size = a.size_mib * MiB
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    nginx, port = dl.start_nginx(work, www)
    procs, dport, tport = start_proxies(work)
    try:
        dl.make_file(os.path.join(www, "f.bin"), size)
        url = f"http://127.0.0.1:{port}/f.bin"
        dest = os.path.join(work, "out.bin")
        driver = os.path.join(a.build, "bench/download/download_driver")
        socks, http = f"socks5h://127.0.0.1:{dport}", f"http://127.0.0.1:{tport}"
        runs = {"direct": [driver, url, dest], "dante": [driver, url, dest, "--proxy", socks],
                "tinyproxy": [driver, url, dest, "--proxy", http],
                "curl dante": ["curl", "-s", "-o", dest, "--socks5-hostname", f"127.0.0.1:{dport}", url],
                "curl tinyproxy": ["curl", "-s", "-o", dest, "-p", "-x", http, url]}
        res = {k: [] for k in runs}
        for i in range(a.rounds):
            for name, cmd in runs.items():
                if os.path.exists(dest):
                    os.remove(dest)
                r, _ = dl.timed(cmd)
                res[name].append(r["wall"])
            print(f"  round {i + 1}: " + ", ".join(f"{n} {res[n][-1]:.2f}s" for n in res), flush=True)
        m = {n: med(v) for n, v in res.items()}
        mib = a.size_mib
        for proxy in ("dante", "tinyproxy"):
            row(f"HTTP {mib} MiB through {proxy} vs direct", f"{m[proxy]:.2f} s", f"{m['direct']:.2f} s (direct)",
                m[proxy] / m["direct"], "≤ 1.1", m[proxy] / m["direct"] <= 1.1)
            row(f"HTTP {mib} MiB through {proxy} vs curl through it", f"{m[proxy]:.2f} s",
                f"{m['curl ' + proxy]:.2f} s (curl)", m[proxy] / m["curl " + proxy], "", None)
        os.remove(dest)
    finally:
        for p in procs:
            stop(p)
        stop(nginx)


# --- durable HTTP download -------------------------------------------------------------------

def bench_download(a, work):
    size = a.size_mib * MiB
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    nginx, port = dl.start_nginx(work, www)
    try:
        src = os.path.join(www, "f.bin")
        dl.make_file(src, size)
        url = f"http://127.0.0.1:{port}/f.bin"
        folder = os.path.join(work, "dl")
        os.makedirs(folder, exist_ok=True)
        dest = os.path.join(folder, "out.bin")
        # "both": the network alone and the disk alone at the same time, two processes with no data
        # between them; what a transfer that overlaps receiving and writing perfectly could reach here.
        res = {k: [] for k in ("ours", "curl", "net", "disk", "both")}
        driver = os.path.join(a.build, "bench/download/download_driver")
        for i in range(a.rounds):
            for name in res:
                if os.path.exists(dest):
                    os.remove(dest)
                os.sync()
                if name == "net":
                    r, _ = dl.timed(["curl", "-s", "-o", "/dev/null", url])
                    r["durable"] = r["wall"]
                elif name == "disk":
                    r = {"durable": timed_shell(f"cat '{src}' > '{dest}' && sync")}
                elif name == "both":
                    r = {"durable": timed_shell(f"curl -s -o /dev/null '{url}' & cat '{src}' > '{dest}' && sync; wait")}
                else:
                    cmd = [driver, url, dest] if name == "ours" else ["curl", "-s", "-o", dest, url]
                    r = timed_durable(cmd, dest, size)
                res[name].append(r)
            print(f"  round {i + 1}: " + ", ".join(f"{n} {res[n][-1]['durable']:.2f}s" for n in res), flush=True)
        os.remove(dest)
        m = {n: med(r["durable"] for r in res[n]) for n in res}
        bound = max(m["net"], m["disk"])
        mib = a.size_mib
        row(f"HTTP {mib} MiB durable vs bound max(net, disk)", f"{m['ours']:.2f} s",
            f"{bound:.2f} s (net {m['net']:.2f}, disk {m['disk']:.2f})", m["ours"] / bound, "≤ 1.2",
            m["ours"] / bound <= 1.2)
        row(f"HTTP {mib} MiB durable vs network and disk at the same time", f"{m['ours']:.2f} s",
            f"{m['both']:.2f} s (curl -o /dev/null while cat + sync)", m["ours"] / m["both"], "", None)
        row(f"HTTP {mib} MiB durable vs curl -o + sync", f"{m['ours']:.2f} s", f"{m['curl']:.2f} s",
            m["ours"] / m["curl"], "≤ 0.9", m["ours"] / m["curl"] <= 0.9)
        cpu = {n: med(r["user"] + r["sys"] for r in res[n]) for n in ("ours", "curl")}
        row(f"HTTP {mib} MiB CPU user+sys vs curl", f"{cpu['ours']:.2f} s", f"{cpu['curl']:.2f} s",
            cpu["ours"] / cpu["curl"], "≤ 1.0", cpu["ours"] / cpu["curl"] <= 1.0)
        rss = {n: med(r["rss_mb"] for r in res[n]) for n in ("ours", "curl")}
        row("HTTP download peak RSS", f"{rss['ours']:.1f} MB", f"{rss['curl']:.1f} MB (curl)", None, "< 16 MB",
            rss["ours"] < 16)
        os.remove(src)
    finally:
        stop(nginx)


def bench_ratelimit(a, work):
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    nginx, port = dl.start_nginx(work, www)
    try:
        rate = 4 * MiB
        src = os.path.join(www, "r.bin")
        dl.make_file(src, a.rate_seconds * rate)
        dest = os.path.join(work, "rate.bin")
        _, out = dl.timed([os.path.join(a.build, "bench/download/download_driver"),
                           f"http://127.0.0.1:{port}/r.bin", dest, "--limit", str(rate), "--windows"])
        f = dict(kv.split("=") for kv in out.decode().split()[-4:])
        lo, hi = float(f["min"]), float(f["max"])
        dev = max(1 - lo, hi - 1)
        row(f"rate limit 4 MiB/s, 1 s windows over {a.rate_seconds} s", f"{lo:.4f}–{hi:.4f} of the limit", "",
            None, "within ±1 %", dev <= 0.01)
        os.remove(src)
        os.remove(dest)
    finally:
        stop(nginx)


# --- pause --------------------------------------------------------------------------------

PAUSE_SCENARIOS = {"http_full": "HTTP body at full speed", "http_stall": "HTTP server stalled mid-body",
                   "irc_offer": "IRC waiting for the offer", "dcc_full": "DCC at full speed",
                   "parallel_full": "4 HTTP downloads at full speed, until the last returned",
                   "parallel_limited": "4 HTTP downloads sharing a 32 MiB/s budget, until the last returned"}


def pause_rows(out):
    for line in out.splitlines():
        parts = line.split()
        if not parts or parts[0] != "pause":
            continue
        f = dict(kv.split("=") for kv in parts[2:])
        p99 = float(f["p99_ms"])
        ok = p99 <= 100 and f["flushed"] == f["trials"]
        row(f"Pause → engine returned, {PAUSE_SCENARIOS[parts[1]]} (p99 of {f['trials']})",
            f"{p99:.1f} ms (p50 {float(f['p50_ms']):.1f}, flushed {f['flushed']}/{f['trials']})", "", None,
            "≤ 100 ms", ok)


def bench_pause(a, work):
    out = subprocess.run([os.path.join(a.build, "bench/pause/pause_bench"), "--trials", str(a.trials), "--only",
                          "http_full,http_stall,irc_offer,dcc_full"], check=True, stdout=subprocess.PIPE,
                         cwd=work).stdout.decode()
    pause_rows(out)


# --- desktop ------------------------------------------------------------------------------

class Xvfb:
    def __init__(self):
        self.display = f":{90 + os.getpid() % 100}"
        self.proc = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                                     stderr=subprocess.DEVNULL)
        sock = f"/tmp/.X11-unix/X{self.display[1:]}"
        if not wait_for(lambda: os.path.exists(sock), 10):
            sys.exit("Xvfb did not start")

    def close(self):
        stop(self.proc)


def desktop_env(home, display):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), DISPLAY=display,
               QT_QPA_PLATFORM="xcb")
    env.pop("WAYLAND_DISPLAY", None)
    return env


def bench_window(a, work):
    """Our start, unpaired and paired, against the one-label Qt program linked with the
    libraries ours links (Qt Widgets and Svg, OpenSSL, {fmt}, libcurl); starts interleaved."""
    d = Demo(a, work, ["--poll-interval", "60", "--idle-retry", "60"])
    x = Xvfb()
    try:
        d.pair(a)
        mw = os.path.join(a.build, "bench/gui/map_wait")
        gui = os.path.join(a.build, "cmd/loomcrest-gui/loomcrest-gui")
        minimal = os.path.join(a.build, "bench/gui/minimal_window")
        unpaired = [gui, "-server", "http://127.0.0.1:9", "-dir", os.path.join(work, "gdl")]
        paired = [gui, "-server", d.base, "-dir", d.downloads]
        res = {"unpaired": [], "paired": [], "peer": [], "plain": []}
        for i in range(a.starts):
            for name, cmd in (("unpaired", unpaired), ("paired", paired), ("peer", [minimal + "_linked"]),
                              ("plain", [minimal])):
                home = d.home if name == "paired" else tempfile.mkdtemp(prefix="home-", dir=work)
                out = subprocess.run([mw] + cmd, env=desktop_env(home, x.display), check=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60).stdout.decode()
                f = dict(kv.split("=") for kv in out.split())
                res[name].append((float(f["map_ms"]), int(f["rss_kib"]) / 1024))
                if home != d.home:
                    shutil.rmtree(home, ignore_errors=True)
        ms = {n: med(r[0] for r in res[n]) for n in res}
        rss = {n: med(r[1] for r in res[n]) for n in res}
        peer = f"{ms['peer']:.0f} ms (Qt, one label, same libraries)"
        for name in ("unpaired", "paired"):
            ratio = ms[name] / ms["peer"]
            row(f"window mapped after start, {name}, Xvfb (median of {a.starts})", f"{ms[name]:.0f} ms", peer,
                ratio, "≤ 1.5", ratio <= 1.5)
        row("window mapped, the one-label program linked with Qt Widgets only", f"{ms['unpaired']:.0f} ms",
            f"{ms['plain']:.0f} ms (Qt, one label)", ms["unpaired"] / ms["plain"], "", None)
        row("RSS when the window is mapped", f"{rss['unpaired']:.1f} MB", f"{rss['peer']:.1f} MB",
            None, "≤ peer + 15 MB", rss["unpaired"] <= rss["peer"] + 15)
    finally:
        x.close()
        d.close()


# --- demo service, pairing, small jobs ----------------------------------------------------

class Demo:
    def __init__(self, a, work, extra=()):
        self.dir = tempfile.mkdtemp(prefix="demo-", dir=work)
        port_file = os.path.join(self.dir, "port")
        self.log = open(os.path.join(self.dir, "service.log"), "w+")
        self.proc = subprocess.Popen(
            [os.path.join(a.build, "tools/loomcrest-demo-service"), "--auto-approve", "--poll-after", "1",
             "--port-file", port_file, "--log-requests", *extra], stderr=self.log)
        if not wait_for(lambda: os.path.getsize(port_file) > 0, 15):
            sys.exit("demo service did not start")
        self.base = "http://127.0.0.1:" + open(port_file).read().strip()
        self.home = os.path.join(self.dir, "home")
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"))
        self.downloads = os.path.join(self.dir, "dl")
        self.seen_at, self.seen = 0, 0

    def client_json(self):
        with open(os.path.join(self.home, "config", "loomcrest", "client.json")) as f:
            return json.load(f)

    def pair(self, a):
        """Pairs a headless worker once and stops it; afterwards client.json holds the identity."""
        p = self.worker(a)
        ok = wait_for(lambda: self.client_json().get("client_id"), 30, 0.1)
        stop(p)
        if not ok:
            sys.exit("pairing failed")

    def worker(self, a, wrap=False, extra=()):
        return subprocess.Popen(
            (os.environ.get("BENCH_WRAP", "").split() if wrap else []) +
            [os.path.join(a.build, "cmd/loomcrest/loomcrest"), "-headless", "-webui=false", "-server", self.base,
             "-dir", self.downloads, *extra], env=self.env, stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def post(self, path, body):
        subprocess.run(["curl", "-sf", "-X", "POST", self.base + path, "-H", "Content-Type: application/json",
                        "--data-binary", "@-"], input=json.dumps(body).encode(), check=True, stdout=subprocess.DEVNULL)

    def completions(self):
        """Completions logged so far; reads only what was added since the last call, so that
        polling does not take the CPU from the worker under test."""
        self.log.flush()
        with open(self.log.name, "rb") as f:
            f.seek(self.seen_at)
            chunk = f.read()
        end = chunk.rfind(b"\n") + 1
        self.seen += chunk[:end].count(b"/complete -> 200")
        self.seen_at += end
        return self.seen

    def close(self):
        stop(self.proc)


def small_jobs(n, tag, base):
    return [{"job_id": f"{tag}-{i}", "type": "download", "payload": {"download": {"instruction": {
        "mode": "single", "provider": "bench", "video_url": f"{base}/files/small.bin",
        "dedupe_key": f"bench:{tag}-{i}", "output": {"dir": tag, "filename_video": f"f{i}.bin"}}}}}
        for i in range(n)]


def jobs_bound(a, d, tag, durable, threads=1):
    """jobs_bound on the jobs queued at d under tag (small_jobs): jobs per second of `threads` libcurl
    threads, with each file made durable or none kept."""
    for j in small_jobs(a.jobs, tag, d.base):
        d.post("/admin/api/jobs", j)
    cj = d.client_json()
    extra = [os.path.join(d.downloads, tag)] if durable else []
    out = subprocess.run([os.path.join(a.build, "bench/jobs/jobs_bound"), "--threads", str(threads), d.base,
                          cj["client_id"], cj["client_token"], *extra], check=True, stdout=subprocess.PIPE).stdout.decode()
    return float(re.search(r"jobs_per_s=([\d.]+)", out).group(1))


def worker_rate(a, d, tag, wrap=False):
    """Jobs per second of the worker on a.jobs small jobs queued at d under tag."""
    before = d.completions()
    for j in small_jobs(a.jobs, tag, d.base):
        d.post("/admin/api/jobs", j)
    t0 = time.monotonic()
    p = d.worker(a, wrap=wrap)
    done = wait_for(lambda: d.completions() - before >= a.jobs, 600, 0.01)
    rate = a.jobs / (time.monotonic() - t0)
    stop(p)
    if not done:
        sys.exit(f"worker did not finish the small jobs ({tag})")
    return rate


def bench_jobs(a, work):
    d = Demo(a, work, ["--poll-interval", "1", "--idle-retry", "1", "--heartbeat-interval", "20"])
    try:
        d.post("/admin/api/files", {"name": "small.bin", "size": 10 * 1024})
        d.pair(a)

        ours, plain, durable = [], [], []
        for r in range(a.job_rounds):
            # Turns alternate so that neither side always meets the fuller queue.
            steps = [lambda: ours.append(worker_rate(a, d, f"w{r}", wrap=True)),
                     lambda: plain.append(jobs_bound(a, d, f"b{r}", False)),
                     lambda: durable.append(jobs_bound(a, d, f"s{r}", True))]
            for step in (steps if r % 2 == 0 else steps[::-1]):
                step()
            print(f"  round {r + 1}: worker {ours[-1]:.0f} jobs/s, bound {plain[-1]:.0f} jobs/s, "
                  f"bound with the syncs {durable[-1]:.0f} jobs/s", flush=True)
        o, b, s = med(ours), med(plain), med(durable)
        # A worker must have each file on disk before it reports the job done,
        # so the bound that makes each file durable is the one it can reach.
        row(f"{a.jobs} jobs of 10 KiB from the demo service, against the same requests with each file made durable",
            f"{o:.0f} jobs/s", f"{s:.0f} jobs/s (libcurl + fsync, rename, fsync of the folder)", o / s, "≥ 0.5",
            o / s >= 0.5)
        if o / b >= 0.5:
            plain_met = True
        elif s / b < 0.5:
            plain_met = f"bound: with the syncs alone {s / b:.2f}"
        else:
            plain_met = False
        row(f"{a.jobs} jobs of 10 KiB, against the same requests alone (no file kept)", f"{o:.0f} jobs/s",
            f"{b:.0f} jobs/s (libcurl, same requests)", o / b, "≥ 0.5", plain_met)
    finally:
        d.close()


def proc_status(pid, key):
    """A /proc/PID/status field in MB (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    raise KeyError(key)


def parallel_large(a, work, n, urls, size):
    """The worker with n at once on one job per URL: wall time, peak and steady RSS, CPU (user+sys)."""
    d = Demo(a, work, ["--poll-interval", "1", "--idle-retry", "1", "--max-parallel-downloads", str(n)])
    try:
        d.pair(a)
        for i, url in enumerate(urls):
            d.post("/admin/api/jobs", {"job_id": f"big-{i}", "type": "download", "payload": {"download": {
                "instruction": {"mode": "single", "provider": "bench", "video_url": url, "dedupe_key": f"bench:big-{i}",
                                "output": {"dir": "big", "filename_video": f"big{i}.bin"}}}}})
        before = d.completions()
        t0 = time.monotonic()
        # One connection per download: each source's rate is nginx's limit per connection.
        p = d.worker(a, extra=["-connections-per-download", "1"])
        steady, cpu0 = [], []
        big = os.path.join(d.downloads, "big")

        def finished():
            # CPU counts from the first partial file on, without the process start; RSS is sampled
            # while downloads run, from the second second on.
            if not cpu0 and os.path.isdir(big) and any(f.endswith(".part") for f in os.listdir(big)):
                cpu0.append(cpu_times(p.pid))
            if time.monotonic() - t0 > 1:
                steady.append(proc_status(p.pid, "VmRSS"))
            return d.completions() - before >= len(urls)

        done = wait_for(finished, len(urls) * size / a.parallel_rate * 3, 0.1)
        took = time.monotonic() - t0
        peak, (user, system) = proc_status(p.pid, "VmHWM"), cpu_times(p.pid)
        stop(p)
        if not done:
            sys.exit(f"worker with {n} at once did not finish the large files")
        user0, system0 = cpu0[0] if cpu0 else (0, 0)
        return {"wall": took, "peak": peak, "steady": med(steady) if steady else peak, "user": user - user0,
                "sys": system - system0, "cpu": user - user0 + system - system0}
    finally:
        d.close()
        shutil.rmtree(d.dir, ignore_errors=True)


def parallel_small(a, work, n, bound_first=False):
    """The worker with n at once on a.jobs small jobs and, for n > 1, the libcurl bound with n threads on
    the same service (the bound first when bound_first): both in jobs per second."""
    d = Demo(a, work, ["--poll-interval", "1", "--idle-retry", "1", "--heartbeat-interval", "20",
                       "--max-parallel-downloads", str(n)])
    try:
        d.post("/admin/api/files", {"name": "small.bin", "size": 10 * 1024})
        d.pair(a)
        if n == 1:
            return worker_rate(a, d, "p1"), None
        if bound_first:
            b = jobs_bound(a, d, f"t{n}", True, n)
            return worker_rate(a, d, f"p{n}"), b
        o = worker_rate(a, d, f"p{n}")
        return o, jobs_bound(a, d, f"t{n}", True, n)
    finally:
        d.close()
        shutil.rmtree(d.dir, ignore_errors=True)


def start_sources(work, count, rate):
    """count nginx servers on loopback, each sending at most rate bytes/s per connection, one file each."""
    servers = []
    for i in range(count):
        prefix = os.path.join(work, f"source{i}")
        www = os.path.join(prefix, "www")
        os.makedirs(www, exist_ok=True)
        servers.append(dl.start_nginx(prefix, www, f"limit_rate {rate};") + (www,))
    return servers


def bench_parallel(a, work):
    """N = 4 against N = 1 in the same run, each N on a demo service of its own: large files from
    four throttled nginx sources (wall time, RSS, CPU per GiB), small jobs (jobs per second, also
    against 4 libcurl threads doing the same requests and syncs) and Pause with four running."""
    size = (16 if a.quick else 64) * MiB
    a.parallel_rate = 4 * MiB  # per source
    sources = start_sources(work, 4, a.parallel_rate)
    try:
        urls = []
        for i, (_, port, www) in enumerate(sources):
            dl.make_file(os.path.join(www, f"big{i}.bin"), size)
            urls.append(f"http://127.0.0.1:{port}/big{i}.bin")
        large = {1: [], 4: []}
        small = {1: [], 4: []}  # (worker, bound) in jobs/s
        for r in range(a.job_rounds):
            # Turns alternate so that neither side always meets the busier machine.
            steps = [lambda n=n: large[n].append(parallel_large(a, work, n, urls, size)) for n in (1, 4)]
            steps += [lambda n=n: small[n].append(parallel_small(a, work, n, r % 2 == 1)) for n in (1, 4)]
            for step in (steps if r % 2 == 0 else steps[::-1]):
                step()
            print(f"  round {r + 1}: 4 files {large[1][-1]['wall']:.1f} s one at a time, {large[4][-1]['wall']:.1f} s "
                  f"four at once, CPU {large[1][-1]['cpu']:.2f} s and {large[4][-1]['cpu']:.2f} s; small jobs {small[1][-1][0]:.0f} jobs/s one at a time, {small[4][-1][0]:.0f} jobs/s "
                  f"four at once, {small[4][-1][1]:.0f} jobs/s 4 libcurl threads", flush=True)
    finally:
        for proc, _, _ in sources:
            stop(proc)
    parallel_rows(a, size, large, small)
    parallel_pause(a, work)


def parallel_rows(a, size, large, small):
    m = {n: {k: med(r[k] for r in large[n]) for k in large[n][0]} for n in large}
    mib, rate = size // MiB, a.parallel_rate // MiB
    o, f = m[1]["wall"], m[4]["wall"]
    row(f"4 files of {mib} MiB from 4 nginx sources at {rate} MiB/s each, 4 at once against 1 at a time", f"{f:.1f} s",
        f"{o:.1f} s (the same worker, 1 at a time)", f / o, "≤ 0.3", f / o <= 0.3)
    for key, what in (("peak", "peak (VmHWM)"), ("steady", "steady (median VmRSS while running)")):
        o, f = m[1][key], m[4][key]
        row(f"RSS, {what}, 4 downloads running against 1", f"{f:.1f} MB", f"{o:.1f} MB (the same worker, 1 running)",
            None, "≤ peer + 8 MB", f <= o + 8)
    gib = 4 * size / (1024 * MiB)
    o, f = m[1]["cpu"] / gib, m[4]["cpu"] / gib
    split = {n: f"user {m[n]['user'] / gib:.2f}, sys {m[n]['sys'] / gib:.2f}" for n in m}
    row("CPU user+sys per GiB from the first partial file on, 4 at once against 1 at a time",
        f"{f:.2f} s/GiB ({split[4]})", f"{o:.2f} s/GiB ({split[1]}; the same worker, 1 at a time)", f / o,
        "≤ 1.1 (no dearer)", f / o <= 1.1)
    o, f, b = med(r[0] for r in small[1]), med(r[0] for r in small[4]), med(r[1] for r in small[4])
    row(f"{a.jobs} jobs of 10 KiB, 4 at once against 1 at a time", f"{f:.0f} jobs/s",
        f"{o:.0f} jobs/s (the same worker, 1 at a time)", f / o, "≥ 2", f / o >= 2)
    row(f"{a.jobs} jobs of 10 KiB, 4 at once against 4 libcurl threads with the same requests and syncs",
        f"{f:.0f} jobs/s", f"{b:.0f} jobs/s (libcurl + fsync, rename, fsync of the folder; 4 threads)", f / b, "≥ 0.5",
        f / b >= 0.5)


def parallel_pause(a, work):
    out = subprocess.run([os.path.join(a.build, "bench/pause/pause_bench"), "--trials", str(a.trials), "--only",
                          "parallel_full,parallel_limited"], check=True, stdout=subprocess.PIPE, cwd=work).stdout.decode()
    pause_rows(out)


def bench_idle(a, work):
    d = Demo(a, work, ["--poll-interval", "60", "--idle-retry", "60"])
    x = Xvfb()
    procs = []
    try:
        d.pair(a)
        env = dict(d.env, DISPLAY=x.display, QT_QPA_PLATFORM="xcb")
        gui = subprocess.Popen([os.path.join(a.build, "cmd/loomcrest-gui/loomcrest-gui"), "-server", d.base,
                                "-dir", d.downloads], env=env, stderr=subprocess.DEVNULL)
        peer_home = tempfile.mkdtemp(prefix="home-", dir=work)
        peer = subprocess.Popen([os.path.join(a.build, "bench/gui/minimal_window")],
                                env=desktop_env(peer_home, x.display), stderr=subprocess.DEVNULL)
        procs = [gui, peer]
        time.sleep(3)
        c0 = [dl_cpu(p.pid) for p in procs]
        t0 = time.monotonic()
        time.sleep(a.idle_seconds)
        c1 = [dl_cpu(p.pid) for p in procs]
        t = time.monotonic() - t0
        pct = [100 * (c1[i] - c0[i]) / t for i in range(2)]
        row(f"paired window idle, CPU over {a.idle_seconds} s", f"{pct[0]:.2f} % of a core",
            f"{pct[1]:.2f} % (Qt, one label)", None, "stays ≈ 0.15 %", pct[0] <= 0.5)
    finally:
        for p in procs:
            stop(p)
        x.close()
        d.close()


def cpu_times(pid):
    """User and system CPU seconds of a process, all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / os.sysconf("SC_CLK_TCK"), int(fields[12]) / os.sysconf("SC_CLK_TCK")


def dl_cpu(pid):
    return sum(cpu_times(pid))


# --- existing Google Benchmark programs and the status page --------------------------------

def gbench(path, flt):
    out = subprocess.run([path, f"--benchmark_filter={flt}", "--benchmark_format=json"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    return {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}


def bench_api(a, work):
    ratios, ours, peer = [], [], []
    for _ in range(3):
        b = gbench(os.path.join(a.build, "bench/api/api_bench"), "BM_ClientLease|BM_LibcurlEasyLease")
        ours.append(b["BM_ClientLease"]["req_per_s"])
        peer.append(b["BM_LibcurlEasyLease"]["req_per_s"])
        ratios.append(ours[-1] / peer[-1])
    r = med(ratios)
    row("API lease calls, one kept-alive connection (median of 3)", f"{med(ours):.0f} req/s",
        f"{med(peer):.0f} req/s (libcurl easy)", r, "≈ 1 (was 0.97)", r >= 0.9)


def bench_dcc(a, work):
    if os.geteuid() != 0:
        print("  dcc: needs root (network namespace); skipped")
        return
    b = gbench(os.path.join(a.build, "bench/xdcc/xdcc_bench"), "BM_DCCReceiveVsSocat")["BM_DCCReceiveVsSocat"]
    row("DCC receive 1 GiB vs socat (time ratio)", f"{b['dcc_MiB_s']:.0f} MiB/s", f"{b['socat_MiB_s']:.0f} MiB/s",
        b["socat_MiB_s"] / b["dcc_MiB_s"], "≈ 1.5 or better (was 1.47)", b["socat_MiB_s"] / b["dcc_MiB_s"] <= 1.6)


def bench_webui(a, work):
    out = subprocess.run([sys.executable, os.path.join(HERE, "webui/run.py"), "--build", a.build, "--requests",
                          "500", "--idle-seconds", str(a.idle_seconds)], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    ours = re.search(r"loomcrest page\s+p50\s+([\d.]+) us\s+p99\s+([\d.]+)", out)
    peer = re.search(r"nginx static\s+p50\s+([\d.]+) us\s+p99\s+([\d.]+)", out)
    o, p = float(ours.group(1)), float(peer.group(1))
    row("status page GET /api/status p50", f"{o:.0f} µs", f"{p:.0f} µs (nginx, static file)", o / p, "", None)


# --- several connections per download ---------------------------------------------------------

def timed_durable(cmd, dest, size):
    if os.path.exists(dest):
        os.remove(dest)
    os.sync()
    with tempfile.TemporaryFile(mode="w+") as err:
        r, _ = dl.timed(cmd, stderr=err)
        err.seek(0)
        log = err.read()
    if os.path.getsize(dest) != size:
        sys.exit(f"{cmd[0]}: wrong size")
    t0 = time.monotonic()
    os.sync()  # ours has synced already; curl and aria2 have not
    r["durable"] = r["wall"] + time.monotonic() - t0
    r["cpu"] = r["user"] + r["sys"]
    m = re.search(r": (\d+) of \d+ connections", log)
    r["connections"] = int(m.group(1)) if m else 1
    return r


def start_segment_server(kind, prefix, www, conf):
    """nginx with conf, or ("shared", rate) a server whose connections share one rate."""
    if kind == "nginx":
        return dl.start_nginx(prefix, www, conf)
    port_file = os.path.join(prefix, "port")
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "download/shared_rate_server.py"),
                             os.path.join(www, "f.bin"), str(conf), port_file])
    if not wait_for(lambda: os.path.exists(port_file)):
        sys.exit("shared-rate server did not start")
    with open(port_file) as f:
        return proc, int(f.read())


def aria2(folder, url, k):
    return ["aria2c", "-q", f"-x{k}", f"-s{k}", "--file-allocation=none", "--allow-overwrite=true",
            "--auto-file-renaming=false", "-d", folder, "-o", "out.bin", url]


def run_segment_case(a, work, case):
    name, mib, kind, conf, k, peer = case
    driver = os.path.join(a.build, "bench/download/download_driver")
    folder = os.path.join(work, "seg")
    os.makedirs(folder, exist_ok=True)
    dest = os.path.join(folder, "out.bin")
    size = mib * MiB
    prefix = os.path.join(work, f"seg-{name}")
    www = os.path.join(prefix, "www")
    os.makedirs(www, exist_ok=True)
    dl.make_file(os.path.join(www, "f.bin"), size)
    server, port = start_segment_server(kind, prefix, www, conf)
    try:
        url = f"http://127.0.0.1:{port}/f.bin"
        tools = {"adaptive": [driver, url, dest, "--connections", str(k), "--adaptive"],
                 "one": [driver, url, dest, "--connections", "1"]}
        if peer:
            tools = {"adaptive": tools["adaptive"], "aria2": aria2(folder, url, k)}
        res = {n: [] for n in tools}
        # Close sides move with the machine's load: more rounds, and the order turns each round.
        rounds = max(a.rounds, 7) if not peer else a.rounds
        for i in range(rounds):
            for n in (list(tools) if i % 2 == 0 else list(reversed(tools))):
                res[n].append(timed_durable(tools[n], dest, size))
            print(f"  {name} round {i + 1}: " + ", ".join(f"{n} {res[n][-1]['durable']:.2f}s" for n in res) +
                  f"; connections {res['adaptive'][-1]['connections']}", flush=True)
        os.remove(dest)
    finally:
        stop(server)
        shutil.rmtree(prefix, ignore_errors=True)
    return res


def bench_segments(a, work):
    cases = [("free", a.size_mib, "nginx", "", 4, None),
             ("16m", 128, "nginx", "limit_rate 16m;", 4, "aria2"),
             ("2m", 256, "nginx", "limit_rate 2m;", 16, "aria2"),
             ("shared", 48, "shared", 8 * MiB, 4, None)]
    for case in cases:
        name, mib, _, _, k, peer = case
        res = run_segment_case(a, work, case)
        m = {n: med(r["durable"] for r in res[n]) for n in res}
        cpu = {n: med(r["cpu"] for r in res[n]) for n in res}
        used = max(r["connections"] for r in res["adaptive"])
        typical = int(med(r["connections"] for r in res["adaptive"]))
        ours = f"{m['adaptive']:.2f} s ({typical} of {k} connections, {used} at most)"
        if name == "free":
            row(f"HTTP {mib} MiB, no cap, durable: adaptive (at most 4 connections) vs 1", ours,
                f"{m['one']:.2f} s (ours, 1 connection)", m["adaptive"] / m["one"], "≤ 1.02",
                m["adaptive"] / m["one"] <= 1.02)
            row(f"HTTP {mib} MiB, no cap, CPU user+sys: adaptive vs 1", f"{cpu['adaptive']:.2f} s",
                f"{cpu['one']:.2f} s (ours, 1 connection)", cpu["adaptive"] / cpu["one"], "≤ 1.1",
                cpu["adaptive"] / cpu["one"] <= 1.1)
        elif name == "shared":
            row(f"HTTP {mib} MiB, 8 MiB/s shared by all connections, durable: adaptive vs 1", ours,
                f"{m['one']:.2f} s (ours, 1 connection)", m["adaptive"] / m["one"], "≤ 1.02, ≤ 2 connections",
                m["adaptive"] / m["one"] <= 1.02 and used <= 2)
        else:
            cap = case[3].split()[1].rstrip(";")
            row(f"HTTP {mib} MiB, nginx limit_rate {cap} per connection, durable: adaptive (at most {k}) vs "
                f"aria2c -x{k} -s{k} + sync", ours, f"{m['aria2']:.2f} s", m["adaptive"] / m["aria2"],
                "≤ 1.0" if k == 4 else "≤ 1.05", m["adaptive"] / m["aria2"] <= (1.0 if k == 4 else 1.05))


def bench_soak(a, work):
    """The soak and fault run and the many-clients run (bench/soak/run.py); only with --only soak."""
    driver = os.path.join(HERE, "soak", "run.py")
    minutes = "2" if a.quick else "20"
    for extra in ([], ["--clients", "20"]):
        out = subprocess.run([sys.executable, driver, "--build", a.build, "--dir", work, "--minutes", minutes, *extra],
                             stdout=subprocess.PIPE, text=True)
        print(out.stdout, flush=True)
        table = [line for line in out.stdout.splitlines() if line.startswith("| ") and not line.startswith("| Run")]
        row(f"soak{' ' + ' '.join(extra) if extra else ''}: {table[-1] if table else 'no result'}", "", "", None,
            "all checks hold", out.returncode == 0)


# --- checksums -------------------------------------------------------------------------------

def checksum_rows(label, sha, plain, sha_cpu, plain_cpu, sum_cpu):
    row(f"{label}: with sha256 vs without (time)", f"{sha:.2f} s", f"{plain:.2f} s (without)", sha / plain, "≤ 1.05",
        sha / plain <= 1.05)
    extra = sha_cpu - plain_cpu
    row(f"{label}: CPU the sha256 adds vs sha256sum of the file", f"{extra:.2f} s ({sha_cpu:.2f} − {plain_cpu:.2f})",
        f"{sum_cpu:.2f} s (sha256sum, page cache)", extra / sum_cpu, "≤ 1.2", extra / sum_cpu <= 1.2)


def bench_checksum(a, work):
    """Durable downloads with "sha256" against the same without, taking turns in one run, and the CPU the check
    adds against sha256sum of the same file (from the page cache): HTTP over one connection, over four (the
    finished file is read once more), and DCC (bench/xdcc)."""
    size = a.size_mib * MiB
    driver = os.path.join(a.build, "bench/download/download_driver")
    prefix = os.path.join(work, "sum")
    www = os.path.join(prefix, "www")
    os.makedirs(www, exist_ok=True)
    dest = os.path.join(prefix, "out.bin")
    nginx, port = dl.start_nginx(prefix, www)
    try:
        src = os.path.join(www, "f.bin")
        dl.make_file(src, size)
        _, out = dl.timed(["sha256sum", src])
        digest = out.decode().split()[0]
        url = f"http://127.0.0.1:{port}/f.bin"
        for conns in (1, 4):
            tools = {"plain": [driver, url, dest, "--connections", str(conns)],
                     "sha": [driver, url, dest, "--connections", str(conns), "--sha256", digest]}
            res = {n: [] for n in tools}
            sums = []
            for i in range(a.rounds):
                for n in (list(tools) if i % 2 == 0 else list(reversed(tools))):
                    res[n].append(timed_durable(tools[n], dest, size))
                s, _ = dl.timed(["sha256sum", src])
                sums.append(s["user"] + s["sys"])
                print(f"  {conns} connection(s), round {i + 1}: " +
                      ", ".join(f"{n} {res[n][-1]['durable']:.2f}s cpu {res[n][-1]['cpu']:.2f}s" for n in res) +
                      f", sha256sum cpu {sums[-1]:.2f}s", flush=True)
            # The check really ran: the driver prints the hash it verified.
            os.remove(dest)
            _, out = dl.timed(tools["sha"])
            if f"sha256={digest}" not in out.decode():
                sys.exit("download_driver did not report the checked sha256")
            os.remove(dest)
            m = {n: med(r["durable"] for r in res[n]) for n in res}
            cpu = {n: med(r["cpu"] for r in res[n]) for n in res}
            label = f"HTTP {a.size_mib} MiB durable, {conns} connection{'s' if conns > 1 else ''}"
            checksum_rows(label, m["sha"], m["plain"], cpu["sha"], cpu["plain"], med(sums))
        os.remove(src)
    finally:
        stop(nginx)
    if os.geteuid() != 0:
        print("  dcc: needs root (network namespace); skipped")
        return
    os.environ["LOOMCREST_BENCH_MIB"] = str(a.size_mib)
    try:
        b = gbench(os.path.join(a.build, "bench/xdcc/xdcc_bench"), "BM_DCCReceiveSha256")["BM_DCCReceiveSha256"]
    finally:
        del os.environ["LOOMCREST_BENCH_MIB"]
    checksum_rows(f"DCC receive {a.size_mib} MiB", b["sha_s"], b["plain_s"], b["sha_cpu_s"], b["plain_cpu_s"],
                  b["sha256sum_cpu_s"])


SECTIONS = [("download", bench_download), ("proxy", bench_proxy), ("segments", bench_segments),
            ("ratelimit", bench_ratelimit),
            ("pause", bench_pause),
            ("window", bench_window), ("idle", bench_idle), ("jobs", bench_jobs), ("api", bench_api),
            ("dcc", bench_dcc), ("checksum", bench_checksum), ("webui", bench_webui), ("parallel", bench_parallel),
            ("soak", bench_soak)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--dir", default="/var/tmp", help="folder on the disk under test")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--skip", default="")
    ap.add_argument("--only", default="")
    ap.add_argument("--size-mib", type=int, help="download size (default 1024, --quick 256)")
    ap.add_argument("--trials", type=int, help="pause trials per scenario (default 50, --quick 20)")
    ap.add_argument("--jobs", type=int, help="small jobs (default 1000, --quick 300)")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    a.size_mib = a.size_mib or (256 if a.quick else 1024)
    a.rounds = 3 if a.quick else 5
    a.trials = a.trials or (20 if a.quick else 50)
    a.jobs = a.jobs or (300 if a.quick else 1000)
    a.job_rounds = 1 if a.quick else 3
    a.starts = 5 if a.quick else 7
    a.rate_seconds = 10 if a.quick else 20
    a.idle_seconds = 10 if a.quick else 30
    skip = set(filter(None, a.skip.split(",")))
    only = set(filter(None, a.only.split(",")))
    work = tempfile.mkdtemp(prefix="loomcrest-bench-", dir=a.dir)
    load_before = os.getloadavg()
    t_start = time.monotonic()
    try:
        for name, fn in SECTIONS:
            if name in skip or (only and name not in only) or (name == "soak" and name not in only):
                continue
            print(f"== {name}", flush=True)
            try:
                fn(a, work)
            except (subprocess.SubprocessError, OSError, ValueError, KeyError, AttributeError) as e:
                print(f"  {name} failed: {e}", flush=True)
                row(f"{name}: the benchmark failed ({type(e).__name__})", "", "", None, "", False)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print()
    print(f"{os.uname().nodename}, {os.cpu_count()} cores; load average before {load_before[0]:.2f}, after "
          f"{os.getloadavg()[0]:.2f}; {time.monotonic() - t_start:.0f} s; "
          f"{'--quick' if a.quick else 'full'} run")
    print()
    print("| Measure | Ours | Peer | Ratio | Goal | Met |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main()
