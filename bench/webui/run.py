#!/usr/bin/env python3
"""The status page under load and at rest.

Starts the demo planning service (auto-approve, production-like 60 s polls)
and `loomcrest` with its page on loopback in a private HOME, waits until it is
paired, then:
  1. times N sequential GET /api/status on one kept-alive connection and the
     same request for a static file of the same size from a loopback nginx
     (p50, p99);
  2. samples the program's CPU time over an idle window (page on, no browser)
     and its resident memory.

  bench/webui/run.py --build build [--requests 2000] [--idle-seconds 60]
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(pred, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if pred():
                return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def latencies(port, path, n):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        out.append((time.perf_counter() - t0) * 1e6)
        assert r.status == 200, r.status
    conn.close()
    out.sort()
    return out[len(out) // 2], out[min(len(out) - 1, int(len(out) * 0.99))]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_nginx(root, body):
    os.chmod(root, 0o755)  # nginx's workers run as another user
    with open(os.path.join(root, "status.json"), "w") as f:
        f.write(body)
    os.chmod(os.path.join(root, "status.json"), 0o644)
    port = free_port()
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 1; pid {root}/nginx.pid; error_log {root}/nginx.err;
events {{ worker_connections 64; }}
http {{ access_log off; server {{ listen 127.0.0.1:{port}; root {root}; }} }}
""")
    p = subprocess.Popen(["nginx", "-c", conf, "-p", root], stderr=subprocess.DEVNULL)
    wait_for(lambda: socket.create_connection(("127.0.0.1", port)).close() is None, 10)
    return p, port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--idle-seconds", type=int, default=60)
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="loomcrest-webui-bench-")
    procs = []
    try:
        port_file = os.path.join(tmp, "service.port")
        procs.append(subprocess.Popen(
            [os.path.join(a.build, "tools/loomcrest-demo-service"), "--auto-approve", "--poll-after", "1",
             "--poll-interval", "60", "--idle-retry", "60", "--port-file", port_file],
            stderr=subprocess.DEVNULL))
        assert wait_for(lambda: os.path.getsize(port_file) > 0, 10)
        base = "http://127.0.0.1:" + open(port_file).read().strip()
        page_port = free_port()
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "config"))
        prog = subprocess.Popen(
            [os.path.join(a.build, "cmd/loomcrest/loomcrest"), "-server", base, "-dir", os.path.join(tmp, "dl"),
             "-webui-addr", f"127.0.0.1:{page_port}", "-no-browser"],
            env=env, stderr=open(os.path.join(tmp, "client.log"), "w"))
        procs.append(prog)

        def status():
            c = http.client.HTTPConnection("127.0.0.1", page_port, timeout=2)
            c.request("GET", "/api/status")
            return c.getresponse().read().decode()

        assert wait_for(lambda: json.loads(status())["connected"], 60), "not paired"
        body = status()
        nginx, nginx_port = start_nginx(tmp, body)
        procs.append(nginx)
        for port, path in ((page_port, "/api/status"), (nginx_port, "/status.json")):
            latencies(port, path, 200)  # warm-up
        ours = latencies(page_port, "/api/status", a.requests)
        theirs = latencies(nginx_port, "/status.json", a.requests)
        print(f"GET /api/status ({len(body)} bytes, {a.requests} requests, one kept-alive connection)")
        print(f"  loomcrest page  p50 {ours[0]:7.1f} us   p99 {ours[1]:7.1f} us")
        print(f"  nginx static    p50 {theirs[0]:7.1f} us   p99 {theirs[1]:7.1f} us")

        time.sleep(6)  # let kept-alive connections time out
        c0, t0 = cpu_seconds(prog.pid), time.monotonic()
        time.sleep(a.idle_seconds)
        c1, t1 = cpu_seconds(prog.pid), time.monotonic()
        print(f"idle, paired, page on, no browser, {a.idle_seconds} s:")
        print(f"  CPU {100 * (c1 - c0) / (t1 - t0):.3f} % of a core ({c1 - c0:.2f} s)")
        print(f"  RSS {rss_kib(prog.pid) / 1024:.1f} MiB")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
