#!/usr/bin/env python3
"""Power cuts under the headless worker: single-stream HTTP downloads.

  bench/powercut/run.py --build build [--cuts 20] [--seed S] [--dir /var/tmp] [--keep]

The real `loomcrest -headless` runs with its configuration folder and its download folder on
powercut_fs (tests/powercut), against the demo service (pairing, jobs) and nginx (the files). Each
round queues one download, waits a random moment (before the lease, mid-body, around the commit or
after it), kills the worker (SIGKILL), cuts the file system (every other cut keeps a random prefix
of what was not synced), checks what survived, and starts the worker again until the job ends.

After every cut: client.json parses and still holds the pairing the service completed; every file
reported SUCCESS before the cut is there with its SHA-256. Exits 1 when a check fails; prints what
failed and a Markdown table row.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "soak"))
sys.path.insert(1, os.path.dirname(HERE))
from run import CLEANUP, Demo, Nginx, Worker, job, log, make_files, sha256_of  # noqa: E402
from run_all import stop, wait_for  # noqa: E402

MiB = 1024 * 1024
TERMINAL = ("done", "canceled")


class PowercutFs:
    """powercut_fs mounted at work/mnt; what work/state/live holds at start is durable."""

    def __init__(self, build, work):
        self.mnt = os.path.join(work, "mnt")
        state = os.path.join(work, "state")
        os.makedirs(self.mnt, exist_ok=True)
        os.makedirs(os.path.join(state, "live", "home", "config", "loomcrest"), exist_ok=True)
        os.makedirs(os.path.join(state, "live", "downloads"), exist_ok=True)
        self.log = open(os.path.join(work, "fs.log"), "w")
        self.proc = subprocess.Popen([os.path.join(build, "tests/powercut/powercut_fs"), state, self.mnt, "-f"],
                                     stderr=self.log, stdout=self.log)
        CLEANUP.append(self.close)
        if not wait_for(lambda: os.path.ismount(self.mnt), 15):
            sys.exit("powercut_fs did not mount")

    def cut(self, command):
        with open(os.path.join(self.mnt, ".powercut"), "w") as f:
            f.write(command)
        with open(os.path.join(self.mnt, ".powercut")) as f:
            return f.read().replace("\n", "; ").strip("; ")

    def close(self):
        stop(self.proc)
        if os.path.ismount(self.mnt):
            subprocess.run(["fusermount3", "-uz", self.mnt], check=False)


class Run:
    def __init__(self, a, work):
        self.a, self.rng = a, random.Random(a.seed)
        self.nginx = Nginx(os.path.join(work, "www"), work)  # 4 MiB/s: a file takes 0.5 to 1.5 s
        self.files = make_files(os.path.join(work, "www"), self.rng, 6, 2 * MiB, 6 * MiB)
        self.demo = Demo(a.build, work, ("--retries", "3", "--lease", "4", "--heartbeat-interval", "1",
                                         "--heartbeat-extend", "4", "--dedupe-ttl", "4"))
        self.fs = PowercutFs(a.build, work)
        home = os.path.join(self.fs.mnt, "home")
        self.downloads = os.path.join(self.fs.mnt, "downloads")
        self.worker = Worker(a.build, home, self.downloads, self.demo.base)
        self.worker.log.close()  # the soak's worker log sits beside its home: here on the mount
        os.unlink(home + ".log")
        self.worker.log = open(os.path.join(work, "worker.log"), "a")
        self.client_json = os.path.join(home, "config", "loomcrest", "client.json")
        self.client_id = None  # the pairing the service completed
        self.succeeded = {}  # filename -> sha256, reported SUCCESS
        self.faults = []  # (round, what)
        self.cuts = {"plain": 0, "prefix": 0}
        self.crashes = 0

    def fault(self, rnd, what):
        log(f"FAULT in round {rnd}: {what}")
        self.faults.append((rnd, what))

    def check_after_cut(self, rnd):
        try:
            with open(self.client_json) as f:
                cid = json.load(f).get("client_id")
        except (OSError, ValueError) as e:
            cid = None
            if self.client_id is not None:
                self.fault(rnd, f"client.json unreadable after the cut: {e}")
        if self.client_id is not None and cid != self.client_id:
            self.fault(rnd, f"pairing lost: client_id {cid!r}, the service paired {self.client_id!r}")
        for name, sha in self.succeeded.items():
            path = os.path.join(self.downloads, name)
            try:
                got = sha256_of(path)
            except OSError:
                got = "missing"
            if got != sha:
                self.fault(rnd, f"{name} reported SUCCESS but after the cut is {got}")

    def job_state(self, jid):
        return next((j for j in self.demo.jobs() if j["job_id"] == jid), {})

    def round(self, rnd):
        name = self.rng.choice(sorted(self.files))
        jid, filename = f"pc-{rnd}", f"pc-{rnd}-{name}"
        self.demo.call("POST", "/admin/api/jobs", job(jid, f"http://127.0.0.1:{self.nginx.port}/{name}",
                                                      f"pc:{jid}", filename))
        time.sleep(self.rng.uniform(0, 3))
        if self.worker.proc.poll() is not None:
            self.crashes += 1
            self.fault(rnd, f"worker ended by itself with status {self.worker.proc.returncode}")
        else:
            self.worker.kill()
        self.note_success(jid, filename)
        model = "prefix" if rnd % 2 else "plain"
        self.cuts[model] += 1
        status = self.fs.cut("cut" if model == "plain" else f"cut prefix {self.rng.randrange(1 << 30)}")
        log(f"round {rnd}: {model} cut ({status})")
        self.check_after_cut(rnd)
        self.worker.start()
        if not wait_for(lambda: self.job_state(jid).get("state") in TERMINAL, 90, 0.2):
            self.fault(rnd, f"job {jid} did not end after the restart")
        self.note_success(jid, filename)

    def note_success(self, jid, filename):
        j = self.job_state(jid)
        if j.get("state") in TERMINAL and (j.get("result") or {}).get("status") == "SUCCESS":
            self.succeeded.setdefault(filename, self.files[filename.split("-", 2)[2]][1])

    def run(self):
        self.worker.start()
        if not wait_for(self.worker.paired, 60):
            sys.exit("pairing failed")
        with open(self.client_json) as f:
            self.client_id = json.load(f)["client_id"]
        for rnd in range(self.a.cuts):
            self.round(rnd)
        self.worker.kill()
        self.fs.cut("cut")
        self.check_after_cut(self.a.cuts)

    def report(self):
        print(f"\ncuts: {self.cuts['plain']} plain, {self.cuts['prefix']} prefix; "
              f"files reported SUCCESS: {len(self.succeeded)}; faults: {len(self.faults)}; crashes: {self.crashes}")
        for rnd, what in self.faults:
            print(f"  round {rnd}: {what}")
        lost = sum(1 for _, w in self.faults if "reported SUCCESS" in w)
        config = sum(1 for _, w in self.faults if "client.json" in w or "pairing" in w)
        print("| cuts (plain/prefix) | SUCCESS files | lost or wrong after SUCCESS | config unreadable or unpaired"
              " | crashes |")
        print(f"| {self.cuts['plain']}/{self.cuts['prefix']} | {len(self.succeeded)} | {lost} | {config} |"
              f" {self.crashes} |")
        return not self.faults

    def close(self):
        self.worker.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True)
    p.add_argument("--cuts", type=int, default=20)
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--dir", default=None)
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="powercut-", dir=a.dir)
    log(f"seed {a.seed}, folder {work}")
    ok = False
    try:
        r = Run(a, work)
        try:
            r.run()
            ok = r.report()
        finally:
            r.close()
    finally:
        for fn in reversed(CLEANUP):
            fn()
        if a.keep:
            print(f"run folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("powercut: all checks held" if ok else "powercut: CHECKS FAILED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
