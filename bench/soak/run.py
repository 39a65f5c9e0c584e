#!/usr/bin/env python3
"""Soak and fault run of the headless worker against the demo service.

  bench/soak/run.py --build build [--minutes 20] [--clients N] [--jobs N] [--seed S] [--dir /var/tmp] [--keep]
                    [--faults kill,cut,stall,api503,apisilent,diskfull]

One client (default): the real `loomcrest -headless` works through jobs whose files come from
nginx and from the demo service, each through a fault-injecting TCP proxy; the API goes through
one as well. At random moments it injects: SIGKILL of the worker and a restart, connections cut
mid-body, a stall of every file transfer past the engines' stall limit, the service answering 503
or nothing at all, and (as root) the download folder full. The service queues a job reported
RETRYABLE_ERROR again (up to 3 times), so the next lease resumes what a cut or a stall ended. At the
end it checks every job ended, the SHA-256 of every SUCCESS file, no early rename, no .part without
its sidecar, the bytes fetched per file (resume, not restart), the worker's fds, threads and RSS at
quiet moments, and the time idle while work waited.

--clients N: N headless workers, each with its own configuration and download folder, --jobs
jobs (default 1000) of which 30 % share de-duplication keys; no faults. Checks that each key's
file was fetched whole once across all clients and every job was reported; prints jobs/s.

Exits 1 when a check fails. Prints a Markdown table row at the end.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from proxy import FaultProxy  # noqa: E402
from run_all import stop, wait_for  # noqa: E402  (the benchmarks' process helpers)

MiB = 1024 * 1024
STALL_LIMIT = 120  # the engines' stall limit in seconds
TERMINAL = ("done", "canceled")
CLEANUP = []  # what to stop when the run ends, also on an early exit


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


# --- peers ------------------------------------------------------------------------------------

class Nginx:
    def __init__(self, root, work):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        conf = os.path.join(self.dir, "nginx.conf")
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"""{user}daemon off; worker_processes 1; pid {self.dir}/nginx.pid; error_log {self.dir}/error.log;
events {{ worker_connections 1024; }}
http {{ access_log off; client_body_temp_path {self.dir}/tmp; proxy_temp_path {self.dir}/tmp;
  fastcgi_temp_path {self.dir}/tmp; uwsgi_temp_path {self.dir}/tmp; scgi_temp_path {self.dir}/tmp;
  server {{ listen 127.0.0.1:{self.port}; root {root}; limit_rate 4m; }} }}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir], stderr=subprocess.DEVNULL)
        CLEANUP.append(self.close)
        if not wait_for(lambda: socket.create_connection(("127.0.0.1", self.port), timeout=1).close() or True, 10):
            sys.exit("nginx did not start")

    def close(self):
        stop(self.proc)


class Demo:
    def __init__(self, build, work, extra=("--retries", "3")):
        self.dir = os.path.join(work, "demo")
        os.makedirs(self.dir, exist_ok=True)
        port_file = os.path.join(self.dir, "port")
        self.log = open(os.path.join(self.dir, "service.log"), "w")
        self.proc = subprocess.Popen(
            [os.path.join(build, "tools/loomcrest-demo-service"), "--auto-approve", "--poll-after", "1",
             "--poll-interval", "1", "--idle-retry", "1", "--port-file", port_file, *extra], stderr=self.log)
        CLEANUP.append(self.close)
        if not wait_for(lambda: os.path.getsize(port_file) > 0, 15):
            sys.exit("demo service did not start")
        self.port = int(open(port_file).read())
        self.base = f"http://127.0.0.1:{self.port}"

    def call(self, method, path, body=None):
        req = urllib.request.Request(self.base + path, method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def jobs(self):
        return self.call("GET", "/admin/api/state")["jobs"]

    def close(self):
        stop(self.proc)


class Worker:
    """One headless program with its own configuration folder and download folder."""

    def __init__(self, build, home, downloads, server):
        self.build, self.home, self.downloads, self.server = build, home, downloads, server
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
        os.makedirs(downloads, exist_ok=True)
        self.proc = None
        self.log = open(os.path.join(home + ".log"), "a")

    def start(self):
        self.proc = subprocess.Popen(
            [os.path.join(self.build, "cmd/loomcrest/loomcrest"), "-headless", "-webui=false", "-server", self.server,
             "-dir", self.downloads], env=self.env, stdout=self.log, stderr=self.log)
        if self.stop not in CLEANUP:
            CLEANUP.append(self.stop)

    def paired(self):
        with open(os.path.join(self.home, "config", "loomcrest", "client.json")) as f:
            return bool(json.load(f).get("client_id"))

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def sample(self):
        """(open fds, threads, RSS in KiB) of the running program."""
        pid = self.proc.pid
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status").read().splitlines() if ":" in line)
        return fds, int(status["Threads"]), int(status["VmRSS"].split()[0])

    def quiet_sample(self, looks=4):
        """sample() at a quiet moment (the caller waits until no job runs): the fewest fds and
        threads of a few looks a second apart, so that a kept-alive connection that a peer has not
        closed yet is not counted; the RSS of the last look."""
        got = []
        for _ in range(looks):
            time.sleep(1)
            got.append(self.sample())
        return min(g[0] for g in got), min(g[1] for g in got), got[-1][2]

    def stop(self):
        stop(self.proc)


def make_files(root, rng, count, low, high):
    """Random files; returns name -> (size, sha256)."""
    os.makedirs(root, exist_ok=True)
    files = {}
    for i in range(count):
        size = rng.randint(low, high)
        data = rng.randbytes(size)
        name = f"f{i}.bin"
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        files[name] = (size, hashlib.sha256(data).hexdigest())
    return files


def fill_disk(path):
    """Fills the file system of path to the last block. A fallocate of all the space left fails
    whole (and fills nothing) when a download writes meanwhile, so it takes all but 8 MiB and
    writes fill the rest."""
    st = os.statvfs(os.path.dirname(path))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        try:
            os.posix_fallocate(fd, 0, max(st.f_bavail * st.f_frsize - 8 * MiB, 1))
        except OSError:
            pass
        os.lseek(fd, 0, os.SEEK_END)
        for size in (64 * 1024, 4096, 1):  # smaller writes fill what a larger one no longer fits
            try:
                while os.write(fd, bytes(size)) > 0:
                    pass
            except OSError:  # ENOSPC
                pass
    finally:
        os.close(fd)


def job(job_id, url, key, filename):
    return {"job_id": job_id, "type": "download", "payload": {"download": {"instruction": {
        "mode": "single", "provider": "soak", "video_url": url, "dedupe_key": key,
        "output": {"filename_video": filename}}}}}


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MiB), b""):
            h.update(chunk)
    return h.hexdigest()


# --- the soak run with faults -------------------------------------------------------------------

class Soak:
    FAULTS = ("kill", "cut", "stall", "api503", "apisilent", "diskfull")

    def __init__(self, a, work):
        self.a, self.work = a, work
        self.rng = random.Random(a.seed)
        self.nginx = Nginx(os.path.join(work, "www"), work)
        self.files = {("n", k): v for k, v in
                      make_files(os.path.join(work, "www"), self.rng, 12, 256 * 1024, a.max_mib * MiB).items()}
        self.demo = Demo(a.build, work)
        for i in range(8):
            size = self.rng.randint(256 * 1024, a.max_mib * MiB)
            self.demo.call("POST", "/admin/api/files", {"name": f"d{i}.bin", "size": size, "rate_kib_per_sec": 4096})
        for name, f in self.demo.call("GET", "/admin/api/state")["files"].items():
            self.files[("d", name)] = (f["size"], f["sha256"])
        self.px_nginx = FaultProxy(self.nginx.port, "nginx")
        self.px_demo = FaultProxy(self.demo.port, "demo files")
        self.px_api = FaultProxy(self.demo.port, "api")
        self.downloads = os.path.join(work, "downloads")
        os.makedirs(self.downloads, exist_ok=True)
        self.tmpfs = False
        if os.geteuid() == 0 and a.tmpfs_mib > 0:
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={a.tmpfs_mib}m", "soak", self.downloads])
            self.tmpfs = r.returncode == 0
            if self.tmpfs:
                CLEANUP.append(lambda: subprocess.run(["umount", "-l", self.downloads]))
        self.worker = Worker(a.build, os.path.join(work, "home"), self.downloads,
                             f"http://127.0.0.1:{self.px_api.port}")
        self.jobs = {}  # job id -> (file key, filename)
        self.verified = {}  # job id -> True (right SHA-256) / False
        self.injected = {f: 0 for f in self.FAULTS}
        self.bag = []  # faults still to come in this round
        self.cut_connections = 0  # a cut finds none when no body is on its way
        self.orphans = []  # jobs that ended leaving a .part without its sidecar
        self.fault_until = 0.0  # while a fault (or a restart) is active
        self.idle = 0.0
        self.samples = {}

    def add_jobs(self, n):
        for _ in range(n):
            i = len(self.jobs)
            src, name = self.rng.choice(sorted(self.files))
            px = self.px_nginx if src == "n" else self.px_demo
            path = f"/{name}" if src == "n" else f"/files/{name}"
            jid = f"soak-{i}"
            self.demo.call("POST", "/admin/api/jobs", job(
                jid, f"http://127.0.0.1:{px.port}{path}?job={jid}", f"soak:{jid}", f"{jid}-{name}"))
            self.jobs[jid] = ((src, name), f"{jid}-{name}")

    # --- faults ---
    def inject(self, fault):
        self.injected[fault] += 1
        now = time.monotonic()
        log(f"fault: {fault}")
        if fault == "kill":
            self.worker.kill()
            time.sleep(self.rng.uniform(0.5, 3))
            self.worker.start()
            self.fault_until = max(self.fault_until, time.monotonic() + 5)
        elif fault == "cut":
            n = self.px_nginx.cut() + self.px_demo.cut()
            log(f"  cut {n} connections")
            self.cut_connections += n
            self.fault_until = max(self.fault_until, now + 2)
        elif fault == "stall":
            seconds = STALL_LIMIT + 15
            self.px_nginx.stall(seconds)
            self.px_demo.stall(seconds)
            self.fault_until = max(self.fault_until, now + seconds + 5)
        elif fault in ("api503", "apisilent"):
            self.px_api.set_mode("503" if fault == "api503" else "silent")
            self.pending_end = (time.monotonic() + self.a.outage, lambda: self.px_api.set_mode("pass"))
            self.fault_until = max(self.fault_until, now + self.a.outage + 5)
        elif fault == "diskfull":
            filler = os.path.join(self.downloads, "filler")
            fill_disk(filler)
            self.pending_end = (time.monotonic() + self.a.outage, lambda: os.unlink(filler))
            self.fault_until = max(self.fault_until, now + self.a.outage + 5)

    def faults_allowed(self, elapsed, total):
        allowed = [f for f in self.FAULTS if f in self.a.faults]
        if not self.tmpfs:
            allowed.remove("diskfull")
        if self.a.minutes * 60 < STALL_LIMIT * 3 and "stall" in allowed:
            allowed.remove("stall")  # a short run has no room for one
        if elapsed > total * 2 / 3 and "kill" in allowed:
            allowed.remove("kill")  # the last third measures one process for leaks
        return allowed

    def next_fault(self, elapsed, total):
        """Every allowed kind in turn, in a random order each round, so that each kind is met."""
        allowed = self.faults_allowed(elapsed, total)
        self.bag = [f for f in self.bag if f in allowed]
        if not self.bag and not allowed:
            return None
        if not self.bag:
            self.bag = self.rng.sample(allowed, len(allowed))
        return self.bag.pop()

    # --- observation ---
    def check_done(self, states):
        """Verifies and removes the files of jobs reported SUCCESS since the last call."""
        for j in states:
            jid = j["job_id"]
            if jid in self.verified or jid not in self.jobs or j["state"] not in TERMINAL:
                continue
            result = j.get("result") or {}
            if result.get("status") != "SUCCESS":
                self.verified[jid] = None
                self.clear_leftovers(jid)
                continue
            key, filename = self.jobs[jid]
            path = os.path.join(self.downloads, filename)
            try:
                self.verified[jid] = sha256_of(path) == self.files[key][1]
                os.unlink(path)  # the tmpfs is small
            except OSError:
                self.verified[jid] = False
            if not self.verified[jid]:
                log(f"WRONG FILE: {jid} {filename}")

    def clear_leftovers(self, jid):
        """The partial file of a job that ended with an error must have its sidecar. The service
        does not lease the job again, so both go: on the small tmpfs they would fill the disk."""
        dest = os.path.join(self.downloads, self.jobs[jid][1])
        if os.path.exists(dest + ".part") and not os.path.exists(dest + ".part.meta.json"):
            self.orphans.append(jid)
        for leftover in (dest + ".part", dest + ".part.meta.json"):
            try:
                os.unlink(leftover)
            except FileNotFoundError:
                pass

    def run(self):
        a = self.a
        self.worker.start()
        if not wait_for(self.worker.paired, 60):
            sys.exit("pairing failed")
        total = a.minutes * 60
        t0 = time.monotonic()
        next_fault = t0 + self.rng.uniform(10, a.fault_every)
        self.pending_end = None
        last = t0
        baseline_taken = False
        while True:
            now = time.monotonic()
            elapsed = now - t0
            states = self.demo.jobs()
            waiting = sum(1 for j in states if j["state"] == "queued")
            running = sum(1 for j in states if j["state"] == "leased")
            if waiting and not running and now > self.fault_until and self.pending_end is None:
                self.idle += now - last
            last = now
            self.check_done(states)
            if self.pending_end and now >= self.pending_end[0]:
                self.pending_end[1]()
                self.pending_end = None
            if elapsed >= total:
                break
            # The last third starts from an empty queue, so the leak sample compares idle with idle.
            if not baseline_taken and elapsed > total * 2 / 3 and self.pending_end is None:
                if waiting or running:
                    time.sleep(0.5)
                    continue
                self.samples["start"] = self.worker.quiet_sample()
                baseline_taken = True
                log(f"leak sample at the start of the last third: {self.samples['start']}")
            if waiting < 6 and len(self.jobs) < a.jobs:
                self.add_jobs(min(6, a.jobs - len(self.jobs)))
            if now >= next_fault and self.pending_end is None and elapsed < total - 30:
                fault = self.next_fault(elapsed, total)
                if fault:
                    self.inject(fault)
                next_fault = time.monotonic() + self.rng.uniform(a.fault_every / 2, a.fault_every * 1.5)
            time.sleep(0.5)
        self.drain(t0)

    def drain(self, t0):
        log("run over: waiting for the queue to drain")
        self.run_seconds = time.monotonic() - t0
        wait_for(lambda: all(j["state"] in TERMINAL for j in self.demo.jobs()), STALL_LIMIT + 180, 1)
        self.check_done(self.demo.jobs())
        self.samples["end"] = self.worker.quiet_sample()
        if "start" not in self.samples:
            self.samples["start"] = self.samples["end"]

    def report(self):
        states = {j["job_id"]: j for j in self.demo.jobs()}
        lost = [jid for jid in self.jobs if states.get(jid, {}).get("state") not in TERMINAL]
        ok = [jid for jid, v in self.verified.items() if v]
        wrong = [jid for jid, v in self.verified.items() if v is False]
        errors = {}
        for jid, v in self.verified.items():
            if v is None:
                r = states[jid].get("result") or {}
                errors[r.get("error") or r.get("status")] = errors.get(r.get("error") or r.get("status"), 0) + 1
        # Final names of jobs that did not succeed: renamed early.
        succeeded = {self.jobs[j][1] for j in ok}
        leftovers = os.listdir(self.downloads)
        early = [n for n in leftovers if n.startswith("soak-") and "." in n and not n.endswith((".part", ".json"))
                 and n not in succeeded]
        orphans = self.orphans + [n for n in leftovers if n.endswith(".part") and n + ".meta.json" not in leftovers]
        over, ratio = [], {}
        for jid in ok:
            key, _ = self.jobs[jid]
            px = self.px_nginx if key[0] == "n" else self.px_demo
            target = (f"/{key[1]}" if key[0] == "n" else f"/files/{key[1]}") + f"?job={jid}"
            size = self.files[key][0]
            allowance = size * 1.1 + px.interrupted[target] + 64 * 1024
            ratio[jid] = px.bytes[target] / size
            if px.bytes[target] > allowance:
                over.append((jid, px.bytes[target], size))
        # Jobs that succeeded on a later lease after an error: their fetched bytes above show
        # resume, not restart.
        resumed = [jid for jid in ok if states[jid].get("retries", 0) > 0]
        s0, s1 = self.samples["start"], self.samples["end"]
        # A rise is a leak; a drop (a connection closed since) is not.
        leak = s1[0] > s0[0] or s1[1] > s0[1] or s1[2] > s0[2] * 1.1
        idle_pct = 100 * self.idle / self.run_seconds
        print()
        print(f"jobs {len(self.jobs)}: SUCCESS {len(ok)}, errors {sum(errors.values())} {errors}, "
              f"lost {len(lost)} {lost[:5]}")
        print(f"faults injected: {self.injected}, connections cut {self.cut_connections} "
              f"(download folder on tmpfs: {self.tmpfs})")
        print(f"files wrong: {len(wrong)} {wrong[:5]}; renamed early: {early[:5]}; .part without sidecar: {orphans[:5]}")
        print(f"files fetched beyond size x 1.1 plus what the cuts forced: {len(over)} {over[:5]}; "
              f"SUCCESS on a later lease after an error: {len(resumed)}, fetched at most "
              f"{max((ratio[j] for j in resumed), default=0):.2f} x their size")
        print(f"worker at the start of the last third / end: fds {s0[0]}/{s1[0]}, threads {s0[1]}/{s1[1]}, "
              f"RSS {s0[2]}/{s1[2]} KiB -> {'LEAK' if leak else 'no leak'}")
        print(f"idle while work waited and no fault was active: {self.idle:.1f} s of {self.run_seconds:.0f} s "
              f"= {idle_pct:.2f} %")
        faults = ", ".join(f"{k} {v}" for k, v in self.injected.items()) + f" ({self.cut_connections} connections cut)"
        print()
        print("| Run | Jobs | Faults injected | Files wrong | Jobs lost | Over-fetched | Leaks | Idle while work waits |")
        print(f"| soak {self.a.minutes:g} min | {len(self.jobs)} ({len(ok)} SUCCESS) | {faults} | {len(wrong)} | "
              f"{len(lost)} | {len(over)} | {'yes' if leak else 'none'} "
              f"(fds {s0[0]}/{s1[0]}, threads {s0[1]}/{s1[1]}, RSS {s0[2] // 1024}/{s1[2] // 1024} MiB) | "
              f"{idle_pct:.1f} % |")
        return not (lost or wrong or early or orphans or over or leak or idle_pct >= self.a.idle_limit)

    def close(self):
        self.worker.stop()
        for p in (self.px_nginx, self.px_demo, self.px_api):
            p.close()
        self.demo.close()
        self.nginx.close()


# --- many clients ---------------------------------------------------------------------------------

def many_clients(a, work):
    rng = random.Random(a.seed)
    nginx = Nginx(os.path.join(work, "www"), work)
    files = make_files(os.path.join(work, "www"), rng, 40, 32 * 1024, 512 * 1024)
    demo = Demo(a.build, work)
    px = FaultProxy(nginx.port, "nginx")  # counts the bytes; injects nothing here
    workers = []
    try:
        for i in range(a.clients):
            w = Worker(a.build, os.path.join(work, f"home{i}"), os.path.join(work, f"dl{i}"), demo.base)
            w.start()
            workers.append(w)
        if not wait_for(lambda: all(w.paired() for w in workers), 120, 0.5):
            sys.exit("pairing failed")
        names = sorted(files)
        shared = int(a.jobs * 0.3)
        keys = [f"shared-{k}" for k in range(max(1, shared // 5))]  # about five jobs per shared key
        specs = []
        for i in range(a.jobs):
            if i < shared:
                key = keys[i % len(keys)]
                url = f"http://127.0.0.1:{px.port}/{names[hash(key) % len(names)]}?key={key}"
            else:
                key = f"own-{i}"
                url = f"http://127.0.0.1:{px.port}/{rng.choice(names)}?key={key}"
            specs.append(job(f"mc-{i}", url, key, f"mc-{i}.bin"))
        rng.shuffle(specs)
        t0 = time.monotonic()
        for s in specs:
            demo.call("POST", "/admin/api/jobs", s)
        done = wait_for(lambda: all(j["state"] in TERMINAL for j in demo.jobs()), a.minutes * 60, 1)
        seconds = time.monotonic() - t0
        jobs = demo.jobs()
        reported = [j for j in jobs if j["state"] in TERMINAL]
        statuses = {}
        for j in reported:
            r = j.get("result") or {}
            st = r.get("status", "?") + (f" ({r['error']})" if r.get("error") else "")
            statuses[st] = statuses.get(st, 0) + 1
        # Each key's file fetched whole exactly once across all clients.
        dupes, missing = [], []
        for s in specs:
            instr = s["payload"]["download"]["instruction"]
            url = instr["video_url"]
            target = url[url.index("/", len("http://")):]
            size = files[target[1:target.index("?")]][0]
            fetched = px.bytes[target]
            if fetched >= 2 * size:
                dupes.append(instr["dedupe_key"])
            elif fetched < size:
                missing.append(instr["dedupe_key"])
        dupes, missing = sorted(set(dupes)), sorted(set(missing))
        # Every file a client reported: the SHA-256 of what its key names.
        wrong, checked = [], 0
        by_id = {s["job_id"]: s for s in specs}
        for j in reported:
            r = j.get("result") or {}
            path = (r.get("data") or {}).get("file_path")
            if r.get("status") != "SUCCESS" or not path:
                continue
            url = by_id[j["job_id"]]["payload"]["download"]["instruction"]["video_url"]
            name = url[url.rindex("/") + 1:url.index("?")]
            checked += 1
            try:
                if sha256_of(path) != files[name][1]:
                    wrong.append(j["job_id"])
            except OSError:
                wrong.append(j["job_id"])
        print()
        print(f"{a.clients} clients, {a.jobs} jobs ({shared} over {len(keys)} shared keys): reported "
              f"{len(reported)} {statuses} in {seconds:.1f} s = {len(reported) / seconds:.1f} jobs/s")
        print(f"keys fetched more than once: {len(dupes)} {dupes[:5]}; keys never fetched whole: "
              f"{len(missing)} {missing[:5]}; files checked {checked}, wrong {len(wrong)} {wrong[:5]}")
        print()
        print("| Run | Jobs | Faults injected | Files wrong | Jobs lost | Duplicate fetches | Jobs/s |")
        print(f"| {a.clients} clients | {a.jobs} ({shared} on {len(keys)} shared keys) | none | {len(wrong)} | "
              f"{a.jobs - len(reported)} | {len(dupes)} | {len(reported) / seconds:.1f} |")
        # A job whose key another client is fetching ends "dedupe_in_progress"; the service may offer it again.
        expected = ("SUCCESS", "NOT_FOUND_YET (dedupe_in_progress)")
        return done and not dupes and not missing and not wrong and all(st in expected for st in statuses)
    finally:
        for w in workers:
            w.stop()
        px.close()
        demo.close()
        nginx.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--dir", default="/var/tmp", help="folder for the run's files")
    ap.add_argument("--minutes", type=float, default=20, help="length of the soak; with --clients the time limit")
    ap.add_argument("--clients", type=int, default=0)
    ap.add_argument("--jobs", type=int, help="jobs (default: 400 for the soak, 1000 with --clients)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--fault-every", type=float, default=40, help="mean seconds between faults")
    ap.add_argument("--outage", type=float, default=30, help="seconds of a 503, silent or full-disk fault")
    ap.add_argument("--max-mib", type=int, default=8, help="largest file of the soak in MiB")
    ap.add_argument("--idle-limit", type=float, default=5, help="most idle while work waits, in %% of the run")
    ap.add_argument("--faults", default=",".join(Soak.FAULTS),
                    help="the kinds of fault to inject, comma-separated (default: all)")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder (logs) at the end")
    ap.add_argument("--tmpfs-mib", type=int, default=256, help="size of the download folder's tmpfs (as root)")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    a.faults = [f for f in a.faults.split(",") if f]
    unknown = set(a.faults) - set(Soak.FAULTS)
    if unknown:
        ap.error(f"unknown faults: {', '.join(sorted(unknown))}")
    a.jobs = a.jobs or (1000 if a.clients else 500)
    work = tempfile.mkdtemp(prefix="loomcrest-soak-", dir=a.dir)
    try:
        if a.clients:
            ok = many_clients(a, work)
        else:
            soak = Soak(a, work)
            try:
                soak.run()
                ok = soak.report()
            finally:
                soak.close()
    finally:
        for fn in reversed(CLEANUP):
            fn()
        if a.keep:
            print(f"run folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("soak: all checks held" if ok else "soak: CHECKS FAILED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
