#!/usr/bin/env python3
"""Times the download driver against `curl -s -o` on a loopback nginx.

Runs the two in turns (ours, curl, ours, curl, ...), deleting the destination
and calling sync between runs, and reports median wall, user and system time
and peak RSS with the ratios ours/curl. Ours flushes the file to disk
before renaming it and curl does not, so the time of the sync that follows
each run is reported too ("wall+sync": both files on disk). Then checks the bandwidth limiter on
30-second transfers at 512 KiB/s and 4 MiB/s.

  bench/download/run.py --driver build/bench/download/download_driver \
      [--sizes-mib 1024,4096] [--pairs 5] [--dir /tmp] [--skip-rate] [--skip-speed]
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_file(path, size):
    block = os.urandom(64 * MiB)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def start_nginx(prefix, www, extra=""):
    port = free_port()
    user = "user root;\n" if os.geteuid() == 0 else ""
    conf = f"""{user}master_process off;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/tmp;
  sendfile on;
  server {{
    listen 127.0.0.1:{port};
    root {www};
    {extra}
  }}
}}
"""
    os.makedirs(f"{prefix}/tmp", exist_ok=True)
    with open(f"{prefix}/nginx.conf", "w") as f:
        f.write(conf)
    proc = subprocess.Popen(["/usr/sbin/nginx", "-c", f"{prefix}/nginx.conf", "-p", prefix + "/",
                             "-e", f"{prefix}/error.log"])
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.01)
    proc.kill()
    sys.exit("nginx did not start")


def timed(cmd, stderr=None):
    # GNU time forks the command from a small process, so its peak RSS is the
    # command's own (a child forked from this interpreter would inherit ours).
    fd, report = tempfile.mkstemp(prefix="time-")
    os.close(fd)
    t0 = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%e %U %S %M"] + cmd, stdout=subprocess.PIPE,
                          stderr=stderr)
    wall = time.monotonic() - t0
    with open(report) as f:
        fields = f.read().split()[-4:]
    os.remove(report)
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed with status {proc.returncode}")
    _, user, sys_t, rss_kb = fields
    return {"wall": wall, "user": float(user), "sys": float(sys_t), "rss_mb": int(rss_kb) / 1024.0}, proc.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--sizes-mib", default="1024,4096")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--skip-rate", action="store_true")
    ap.add_argument("--skip-speed", action="store_true")
    args = ap.parse_args()

    sizes = [int(s) * MiB for s in args.sizes_mib.split(",") if s]
    need = 2 * max(sizes) + 200 * MiB
    free = shutil.disk_usage(args.dir).free
    if free < need:
        sys.exit(f"need {need // MiB} MiB free in {args.dir}, have {free // MiB} MiB")

    work = tempfile.mkdtemp(prefix="loomcrest-bench-", dir=args.dir)
    www = os.path.join(work, "www")
    os.makedirs(www)
    nginx, port = start_nginx(work, www)
    dest = os.path.join(work, "out.bin")
    print(f"load before: {os.getloadavg()}")
    try:
        if not args.skip_speed:
            for size in sizes:
                src = os.path.join(www, f"f{size // MiB}.bin")
                make_file(src, size)
                url = f"http://127.0.0.1:{port}/f{size // MiB}.bin"
                tools = {
                    "ours": [args.driver, url, dest],
                    "curl": ["curl", "-s", "-o", dest, url],
                }
                runs = {"ours": [], "curl": []}
                for i in range(args.pairs):
                    for name, cmd in tools.items():
                        if os.path.exists(dest):
                            os.remove(dest)
                        os.sync()
                        r, _ = timed(cmd)
                        if os.path.getsize(dest) != size:
                            sys.exit(f"{name}: wrong size")
                        # What it takes to get the file onto disk afterwards:
                        # ours flushed before the rename, curl did not.
                        t0 = time.monotonic()
                        os.sync()
                        r["sync"] = time.monotonic() - t0
                        r["durable"] = r["wall"] + r["sync"]
                        runs[name].append(r)
                        print(f"  {size // MiB} MiB pair {i + 1} {name}: wall {r['wall']:.2f}s (+sync {r['sync']:.2f}s) "
                              f"user {r['user']:.2f}s sys {r['sys']:.2f}s rss {r['rss_mb']:.1f} MB", flush=True)
                os.remove(dest)
                os.sync()
                print(f"{size // MiB} MiB, {args.pairs} pairs, medians:")
                med = {n: {k: statistics.median(r[k] for r in runs[n]) for k in runs[n][0]} for n in runs}
                for n in ("ours", "curl"):
                    m = med[n]
                    print(f"  {n:5s} wall {m['wall']:.3f}s ({size / MiB / m['wall']:.0f} MiB/s) wall+sync {m['durable']:.3f}s "
                          f"user {m['user']:.3f}s "
                          f"sys {m['sys']:.3f}s cpu {m['user'] + m['sys']:.3f}s rss {m['rss_mb']:.1f} MB")
                pair_wall = statistics.median(a["wall"] / b["wall"] for a, b in zip(runs["ours"], runs["curl"]))
                pair_cpu = statistics.median((a["user"] + a["sys"]) / (b["user"] + b["sys"])
                                             for a, b in zip(runs["ours"], runs["curl"]))
                o, c = med["ours"], med["curl"]
                pair_durable = statistics.median(a["durable"] / b["durable"] for a, b in zip(runs["ours"], runs["curl"]))
                print(f"  ratio ours/curl: wall {o['wall'] / c['wall']:.3f} wall+sync {o['durable'] / c['durable']:.3f} user {o['user'] / max(c['user'], 1e-9):.3f} "
                      f"sys {o['sys'] / c['sys']:.3f} cpu {(o['user'] + o['sys']) / (c['user'] + c['sys']):.3f} "
                      f"rss {o['rss_mb'] / c['rss_mb']:.3f}; median of pair ratios: wall {pair_wall:.3f} "
                      f"wall+sync {pair_durable:.3f} cpu {pair_cpu:.3f}")
                os.remove(src)

        if not args.skip_rate:
            for rate in (512 * 1024, 4 * MiB):
                size = 30 * rate
                src = os.path.join(www, f"r{rate}.bin")
                make_file(src, size)
                url = f"http://127.0.0.1:{port}/r{rate}.bin"
                if os.path.exists(dest):
                    os.remove(dest)
                r, out = timed([args.driver, url, dest, "--limit", str(rate), "--windows"])
                print(f"limit {rate // 1024} KiB/s, {size // MiB} MiB: wall {r['wall']:.2f}s; "
                      f"{out.decode().strip().splitlines()[-1]}")
                os.remove(src)
    finally:
        nginx.send_signal(signal.SIGTERM)
        nginx.wait()
        shutil.rmtree(work, ignore_errors=True)
        print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
