#!/usr/bin/env python3
"""Power cuts under the headless worker.

  bench/powercut/run.py --build build [--cuts 60] [--seed S] [--scenarios http,split,...] [--dir /var/tmp] [--keep]

The real `loomcrest -headless` runs with its configuration folder and its download folder on
powercut_fs (tests/powercut), against the demo service (pairing, jobs), nginx (HTTP files) and
ngircd with an iroffer bot (XDCC packs). The cuts go round the scenarios, each cut of a scenario
taking the other model than its last (plain: all that was not synced is lost; prefix: a random
prefix of it, in order, survived):

  http    one single-stream HTTP download, cut at a random moment
  split   one file over four connections (at least the size that splits), cut at a random moment
  xdcc    one XDCC transfer from the bot, cut at a random moment (joining, queued, mid-transfer)
  commit  one small file, cut right when D.part reaches its size, when its sidecar goes or after the rename
  pairing an unpaired configuration folder, cut while pairing; or a settings change from the
          service, cut while it is written to client.json
  small   many small jobs at once, cut at a random moment

A round queues its work, waits for its moment, kills the worker (SIGKILL), cuts, checks, starts the
worker again and waits until its jobs ended. Checked after every cut: client.json parses and holds
the pairing the service saw in use; every file reported SUCCESS is there with its SHA-256 (at the
first cut after the report; the run then deletes it durably to keep the mount small); no file
under a final name is ever wrong. Checked when a round's jobs ended: no partial file, sidecar or
temporary file is left of them (the start-up clean-up has run by then) and none in the
configuration folder. The worker must never end by itself. Exits 1 on any fault (2: cannot run
here); prints the figures and a Markdown table row.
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
sys.path.insert(0, HERE)
from peers import CLEANUP, Irc, PowercutFs, log, missing_tools, remove_durably, stop, wait_for  # noqa: E402
from run import Demo, Nginx, Worker, job, make_files, sha256_of  # noqa: E402  (bench/soak)

KiB, MiB = 1024, 1024 * 1024
TERMINAL = ("done", "canceled")
SCENARIOS = ("http", "split", "xdcc", "commit", "pairing", "small")
SPLIT_SIZE = 16 * MiB  # the smallest file the worker fetches over several connections
FAULT_KINDS = ("lost after SUCCESS", "wrong file", "configuration", "crash", "orphan", "stuck")


class CutWorker(Worker):
    """The soak's worker with the run's own flags, its log beside (not on) the mount."""

    def __init__(self, build, home, downloads, server, log_path, extra):
        super().__init__(build, home, downloads, server)
        self.log.close()
        os.unlink(home + ".log")
        self.log = open(log_path, "a")
        self.extra = extra

    def start(self):
        self.proc = subprocess.Popen(
            [os.path.join(self.build, "cmd/loomcrest/loomcrest"), "-headless", "-webui=false", "-server",
             self.server, "-dir", self.downloads, *self.extra], env=self.env, stdout=self.log, stderr=self.log)
        if self.stop not in CLEANUP:
            CLEANUP.append(self.stop)


class Run:
    def __init__(self, a, work):
        self.a, self.rng, self.work = a, random.Random(a.seed), work
        www = os.path.join(work, "www")
        self.nginx = Nginx(www, work)  # 4 MiB/s per connection
        self.files = {}  # name on the server -> (size, sha256)
        self.add_files(www, "h", 4, 1 * MiB, 3 * MiB)
        self.add_files(www, "s", 2, SPLIT_SIZE, SPLIT_SIZE + 2 * MiB)
        self.add_files(www, "c", 4, 64 * KiB, 256 * KiB)
        self.add_files(www, "m", 8, 4 * KiB, 64 * KiB)
        self.demo = Demo(a.build, work, ("--retries", "6", "--lease", "4", "--heartbeat-interval", "1",
                                         "--heartbeat-extend", "4", "--dedupe-ttl", "4"))
        self.irc = None
        if "xdcc" in a.scenarios:
            packs = os.path.join(work, "packs")
            self.add_files(packs, "x", 3, 1 * MiB, 3 * MiB)
            os.chmod(packs, 0o755)
            for name in os.listdir(packs):
                os.chmod(os.path.join(packs, name), 0o644)
            self.irc = Irc(work, {n: os.path.join(packs, n) for n in sorted(os.listdir(packs))}, 2048)
        self.fs = PowercutFs(a.build, work, ("home/config/loomcrest", "downloads"))
        home = os.path.join(self.fs.mnt, "home")
        self.config_dir = os.path.join(home, "config", "loomcrest")
        self.client_json = os.path.join(self.config_dir, "client.json")
        self.downloads = os.path.join(self.fs.mnt, "downloads")
        self.worker = CutWorker(a.build, home, self.downloads, self.demo.base, os.path.join(work, "worker.log"),
                                ("-connections-per-download=4",))
        self.jobs = {}  # job id -> (filename, server name), until reported SUCCESS
        self.names = {}  # job id -> filename
        self.succeeded = {}  # filename -> sha256, reported SUCCESS and not yet seen through a cut
        self.orphans = set()  # leftovers already counted
        self.retired = set()  # clients whose client.json the run removed on purpose
        self.cuts = {(s, m): 0 for s in SCENARIOS for m in ("plain", "prefix")}
        self.faults = {k: [] for k in FAULT_KINDS}
        self.stats = {"SUCCESS files checked after a cut": 0, "jobs": 0, "jobs not SUCCESS": 0,
                      "sidecars left without D.part after a cut": 0}

    def add_files(self, root, prefix, count, low, high):
        for name, v in make_files(root, self.rng, count, low, high).items():
            os.rename(os.path.join(root, name), os.path.join(root, prefix + name))
            self.files[prefix + name] = v

    def fault(self, kind, rnd, what):
        log(f"FAULT ({kind}) in round {rnd}: {what}")
        self.faults[kind].append((rnd, what))

    # --- what the service knows ---

    def states(self):
        return {j["job_id"]: j for j in self.demo.jobs()}

    def note_success(self, states):
        for jid, j in states.items():
            if jid in self.jobs and j["state"] in TERMINAL and (j.get("result") or {}).get("status") == "SUCCESS":
                filename, name = self.jobs.pop(jid)
                self.succeeded[filename] = self.files[name][1]

    def client_in_use(self):
        """The newest client the service has seen call with its credentials, or None."""
        seen = [c for c in self.demo.call("GET", "/admin/api/state")["clients"]
                if c.get("last_seen") and c["client_id"] not in self.retired]
        return max(seen, key=lambda c: c["paired_at"])["client_id"] if seen else None

    # --- checks ---

    def check_after_cut(self, rnd):
        in_use = self.client_in_use()
        try:
            with open(self.client_json) as f:
                cid = json.load(f).get("client_id")
        except FileNotFoundError:
            cid = None
        except (OSError, ValueError) as e:
            cid = None
            self.fault("configuration", rnd, f"client.json unreadable after the cut: {e}")
        if in_use is not None and cid != in_use:
            self.fault("configuration", rnd, f"pairing lost: client_id {cid!r}, the service saw {in_use!r} in use")
        for name, sha in sorted(self.succeeded.items()):
            try:
                got = sha256_of(os.path.join(self.downloads, name))
            except OSError:
                got = "missing"
            self.stats["SUCCESS files checked after a cut"] += 1
            if got != sha:
                self.fault("lost after SUCCESS", rnd, f"{name} reported SUCCESS but after the cut is {got}")
        remove_durably([os.path.join(self.downloads, n) for n in self.succeeded])
        self.succeeded.clear()
        self.check_final_names(rnd)
        self.stats["sidecars left without D.part after a cut"] += sum(
            1 for n in os.listdir(self.downloads) if n.endswith(".part.meta.json")
            and not os.path.exists(os.path.join(self.downloads, n[:-len(".meta.json")])))

    def check_final_names(self, rnd):
        """Every file under a final name holds what its name promises, complete."""
        for n in os.listdir(self.downloads):
            if n.startswith(".") or n.endswith((".part", ".part.meta.json")) or "-" not in n:
                continue
            server_name = n.split("-", 1)[1]
            try:
                got = sha256_of(os.path.join(self.downloads, n))
            except OSError as e:
                got = str(e)
            if server_name not in self.files or got != self.files[server_name][1]:
                self.fault("wrong file", rnd, f"{n} is there with SHA-256 {got}")

    def leftovers(self, ended):
        """Partial, sidecar and temporary files of ended jobs, and temporary files of the configuration."""
        left = [os.path.join("config", n) for n in os.listdir(self.config_dir) if ".tmp" in n]
        for n in os.listdir(self.downloads):
            base = n.lstrip(".").split(".part", 1)[0]
            if (".part" in n or ".tmp" in n) and base in ended:
                left.append(n)
        return left

    def check_orphans(self, rnd, ended):
        """A leftover shows at the end of the round whose cut brought it back: each is counted once."""
        # The start-up clean-up may still be walking the folder when the last job ended.
        if not wait_for(lambda: not set(self.leftovers(ended)) - self.orphans, 3, 0.2):
            new = sorted(set(self.leftovers(ended)) - self.orphans)
            self.orphans.update(new)
            self.fault("orphan", rnd, f"left behind: {new}")

    def check_alive(self, rnd, when):
        if self.worker.proc.poll() is not None:
            self.fault("crash", rnd, f"worker ended by itself ({when}) with status {self.worker.proc.returncode}")
            return False
        return True

    # --- a round ---

    def queue(self, rnd, names, xdcc=False):
        queued = []
        for i, name in enumerate(names):
            jid = f"pc{rnd}x{i}"
            filename = f"{jid}-{name}"
            if xdcc:
                spec = {"job_id": jid, "type": "download", "payload": {"download": {"instruction": {
                    "mode": "xdcc", "provider": "powercut", "dedupe_key": f"pc:{jid}",
                    "irc": self.irc.instruction(name, filename), "output": {"filename_video": filename}}}}}
            else:
                spec = job(jid, f"http://127.0.0.1:{self.nginx.port}/{name}", f"pc:{jid}", filename)
            self.demo.call("POST", "/admin/api/jobs", spec)
            self.jobs[jid] = (filename, name)
            self.names[jid] = filename
            queued.append(jid)
        self.stats["jobs"] += len(queued)
        return queued

    def moment_commit(self, filename):
        """Right when D.part has its full size, when its sidecar went (just before the rename) or right
        after the rename."""
        dest = os.path.join(self.downloads, filename)
        size = self.files[filename.split("-", 1)[1]][0]
        moment = self.rng.randrange(3)
        if moment == 0:
            wait_for(lambda: os.path.getsize(dest + ".part") >= size, 20, 0.002)
        elif moment == 1:
            wait_for(lambda: os.path.exists(dest + ".part.meta.json"), 20, 0.002)
            wait_for(lambda: not os.path.exists(dest + ".part.meta.json"), 20, 0.002)
        else:
            wait_for(lambda: os.path.exists(dest), 20, 0.002)
        time.sleep(self.rng.uniform(0, 0.01))

    def prepare(self, sc, rnd):
        """Queues the round's work and waits for its moment; returns its job ids."""
        r = self.rng
        if sc == "pairing":
            return self.prepare_pairing(rnd)
        if sc == "xdcc":
            jobs = self.queue(rnd, [r.choice(sorted(n for n in self.files if n.startswith("x")))], xdcc=True)
            time.sleep(r.uniform(0, 3.5))
        elif sc == "commit":
            jobs = self.queue(rnd, [r.choice(sorted(n for n in self.files if n.startswith("c")))])
            self.moment_commit(self.jobs[jobs[0]][0])
        elif sc == "small":
            jobs = self.queue(rnd, [r.choice(sorted(n for n in self.files if n.startswith("m"))) for _ in range(12)])
            time.sleep(r.uniform(0, 2))
        else:
            prefix = "h" if sc == "http" else "s"
            jobs = self.queue(rnd, [r.choice(sorted(n for n in self.files if n.startswith(prefix)))])
            time.sleep(r.uniform(0, 1.5))
        return jobs

    def prepare_pairing(self, rnd):
        if rnd % 4 < 2 or self.client_in_use() is None:
            # From an unpaired configuration folder: the worker pairs, writes client.json, starts work.
            if self.check_alive(rnd, "before the pairing round"):
                self.worker.kill()
            old = self.client_in_use()
            if old:
                self.retired.add(old)
            remove_durably([self.client_json])
            self.worker.start()
            time.sleep(self.rng.uniform(0, 3))
        else:
            # A settings change from the service, which the worker writes to client.json.
            self.demo.call("POST", f"/admin/api/clients/{self.client_in_use()}/settings",
                           {"client_name": f"powercut-{rnd}", "max_parallel_downloads": self.rng.randint(2, 4)})
            time.sleep(self.rng.uniform(0, 2.5))
        return []

    def round(self, rnd, sc):
        model = "plain" if self.cuts[(sc, "plain")] <= self.cuts[(sc, "prefix")] else "prefix"
        jobs = self.prepare(sc, rnd)
        if self.check_alive(rnd, "before the cut"):
            self.worker.kill()
        if sc == "xdcc":
            self.irc.restart_bot()
        self.note_success(self.states())
        self.cuts[(sc, model)] += 1
        status = self.fs.cut("cut" if model == "plain" else f"cut prefix {self.rng.randrange(1 << 30)}")
        log(f"round {rnd} {sc}: {model} cut ({status})")
        self.check_after_cut(rnd)
        self.worker.start()
        self.finish(rnd, sc, jobs)

    def finish(self, rnd, sc, jobs):
        def ended():
            st = self.states()
            self.note_success(st)
            return all(st[j]["state"] in TERMINAL for j in jobs)

        if sc == "pairing":
            done = wait_for(lambda: self.client_in_use() is not None and self.worker.paired(), 30, 0.1)
        else:
            done = wait_for(ended, 90, 0.2)  # the state grows with every job: not too often
        self.check_alive(rnd, "after the restart")
        if not done:
            self.fault("stuck", rnd, f"the {sc} round did not end after the restart")
            return
        st = self.states()
        for j in jobs:
            if (st[j].get("result") or {}).get("status") != "SUCCESS":
                self.stats["jobs not SUCCESS"] += 1
                log(f"  {j} ended {st[j].get('result')}")
        self.check_final_names(rnd)
        self.check_orphans(rnd, set(self.names.values()))  # every job so far has ended

    def run(self):
        self.worker.start()
        if not wait_for(self.worker.paired, 60):
            sys.exit("pairing failed")
        order = [s for s in SCENARIOS if s in self.a.scenarios]
        for rnd in range(self.a.cuts):
            if not self.fs.alive():
                sys.exit("powercut_fs ended: see fs.log")
            self.round(rnd, order[rnd % len(order)])
        self.worker.kill()
        self.note_success(self.states())
        self.fs.cut("cut")
        self.check_after_cut(self.a.cuts)

    def report(self):
        total = sum(self.cuts.values())
        print()
        print(f"cuts: {total}, by scenario (plain/prefix): " + ", ".join(
            f"{s} {self.cuts[(s, 'plain')]}/{self.cuts[(s, 'prefix')]}" for s in SCENARIOS
            if self.cuts[(s, 'plain')] + self.cuts[(s, 'prefix')]))
        print(", ".join(f"{k}: {v}" for k, v in self.stats.items()))
        print("faults: " + ", ".join(f"{k} {len(v)}" for k, v in self.faults.items()))
        for kind, items in self.faults.items():
            for rnd, what in items:
                print(f"  {kind}, round {rnd}: {what}")
        scen = ", ".join(f"{s} {self.cuts[(s, 'plain')]}/{self.cuts[(s, 'prefix')]}" for s in SCENARIOS
                         if self.cuts[(s, 'plain')] + self.cuts[(s, 'prefix')])
        n = {k: len(v) for k, v in self.faults.items()}
        print()
        print("| Run | Jobs | Faults injected | Files wrong | Jobs lost | Duplicate or excess fetches "
              "| Leaks (fds, threads, RSS) | Idle while work waits |")
        ok = self.stats["jobs"] - self.stats["jobs not SUCCESS"]
        print(f"| power cuts, seed {self.a.seed} (`bash bench/powercut/run.sh`) | {self.stats['jobs']}: {ok} SUCCESS | "
              f"{total} cuts (plain/prefix): {scen}; after them {n['crash']} crashes, {n['configuration']} unreadable "
              f"or unpaired configurations, {n['orphan']} orphans left | {n['wrong file']} | "
              f"{n['lost after SUCCESS']} files lost after SUCCESS, {n['stuck']} rounds stuck | | | |")
        return not any(self.faults.values())

    def close(self):
        self.worker.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True)
    p.add_argument("--cuts", type=int, default=60)
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--scenarios", default=",".join(SCENARIOS))
    p.add_argument("--dir", default=None)
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    a.scenarios = [s for s in a.scenarios.split(",") if s]
    if set(a.scenarios) - set(SCENARIOS):
        p.error(f"unknown scenarios: {sorted(set(a.scenarios) - set(SCENARIOS))}")
    why = missing_tools(a.build)
    if why:
        print(f"powercut: cannot run here: {why}")
        sys.exit(2)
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
        if a.keep or not ok:
            print(f"run folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("powercut: all checks held" if ok else "powercut: CHECKS FAILED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
