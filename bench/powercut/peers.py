"""What the power-cut run starts besides the worker: powercut_fs, and an IRC server with an XDCC bot."""
import os
import shutil
import socket
import subprocess
import sys
import warnings

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "soak"))
sys.path.insert(1, os.path.dirname(HERE))
from run import CLEANUP, log  # noqa: E402
from run_all import stop, wait_for  # noqa: E402


def missing_tools(build):
    """Why the run cannot happen here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    for tool in ("fusermount3", "nginx", "ngircd", "iroffer"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/usr/games"):
            return f"{tool} is not installed (scripts/setup.sh test installs it)"
    for binary in ("tests/powercut/powercut_fs", "cmd/loomcrest/loomcrest", "tools/loomcrest-demo-service"):
        if not os.access(os.path.join(build, binary), os.X_OK):
            return f"{binary} is not built"
    return None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def remove_durably(paths):
    """Unlinks the files and syncs their folders, so that a cut does not bring them back."""
    dirs = set()
    for p in paths:
        try:
            os.unlink(p)
            dirs.add(os.path.dirname(p))
        except FileNotFoundError:
            pass
    for d in dirs:
        fsync_dir(d)


class PowercutFs:
    """powercut_fs mounted at work/mnt; what work/state/live holds at start is durable."""

    def __init__(self, build, work, dirs):
        self.mnt = os.path.join(work, "mnt")
        state = os.path.join(work, "state")
        os.makedirs(self.mnt, exist_ok=True)
        for d in dirs:
            os.makedirs(os.path.join(state, "live", d), exist_ok=True)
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

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        stop(self.proc)
        if os.path.ismount(self.mnt):
            subprocess.run(["fusermount3", "-uz", self.mnt], check=False)


class Irc:
    """ngircd and an iroffer bot offering packs (name -> path), in channel #packs as PackBot.
    The bot drops root rights to "nobody", which must read the packs."""

    CHANNEL, BOT = "#packs", "PackBot"

    def __init__(self, work, packs, kib_per_sec):
        self.dir = os.path.join(work, "irc")
        bot = os.path.join(self.dir, "bot")
        os.makedirs(bot, exist_ok=True)
        for d in (work, self.dir):
            os.chmod(d, 0o755)
        os.chmod(bot, 0o777)
        self.port = free_port()
        with open(os.path.join(self.dir, "ngircd.conf"), "w") as f:
            f.write(f"[Global]\nName = irc.powercut.local\nInfo = powercut\nListen = 127.0.0.1\nPorts = {self.port}\n"
                    "MotdPhrase = powercut\n[Options]\nPAM = no\nIdent = no\nDNS = no\nRequireAuthPing = no\n"
                    "[Limits]\nMaxNickLength = 30\n")
        # iroffer insists on an admin password: a random one, bound to a host no one connects from.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt  # iroffer takes only a DES crypt hash
        admin = crypt.crypt(os.urandom(12).hex(), "ab")
        conf = os.path.join(bot, "iroffer.conf")
        with open(conf, "w") as f:
            f.write(f"pidfile {bot}/bot.pid\nlogfile {bot}/bot.log\nstatefile {bot}/bot.state\n"
                    f"connectionmethod direct\nserver 127.0.0.1 {self.port}\nuser_nick {self.BOT}\n"
                    "user_realname powercut bot\nslotsmax 20\nqueuesize 20\nmaxtransfersperperson 4\n"
                    f"maxqueueditemsperperson 4\ndownloadhost *!*@*\n"
                    f"adminpass {admin}\nadminhost nobody!nobody@192.0.2.1\nchannel {self.CHANNEL}\n"
                    f"usenatip 127.0.0.1\nserver_connected_raw JOIN {self.CHANNEL}\n")
        os.chmod(conf, 0o666)
        ngircd = shutil.which("ngircd", path="/usr/sbin:/usr/bin")
        iroffer = shutil.which("iroffer", path="/usr/bin:/usr/games")
        self.ircd_log = open(os.path.join(self.dir, "ngircd.log"), "w")
        self.ircd = subprocess.Popen([ngircd, "-n", "-f", os.path.join(self.dir, "ngircd.conf")],
                                     stdout=self.ircd_log, stderr=self.ircd_log)
        CLEANUP.append(lambda: stop(self.ircd))
        self.bot_args = [iroffer, "-s", "-n"] + (["-u", "nobody"] if os.geteuid() == 0 else []) + [conf]
        self.bot_dir, self.kib_per_sec, self.bot = bot, kib_per_sec, None
        self.packs = {name: i + 1 for i, name in enumerate(packs)}  # name -> pack number
        self.pack_paths = packs
        CLEANUP.append(lambda: stop(self.bot))
        self.start_bot()
        log(f"IRC: ngircd on port {self.port}, {len(packs)} packs at {kib_per_sec} KiB/s")

    def start_bot(self):
        """Starts the bot afresh (no state from a previous run), adds the packs with their speed cap and
        waits until it is in its channel."""
        for name in ("bot.state", "bot.state.tmp", "bot.log"):
            if os.path.exists(os.path.join(self.bot_dir, name)):
                os.unlink(os.path.join(self.bot_dir, name))
        self.bot_out = os.path.join(self.dir, "iroffer.out")
        self.bot = subprocess.Popen(self.bot_args, stdin=subprocess.PIPE, stdout=open(self.bot_out, "w"),
                                    stderr=subprocess.STDOUT)
        for name in self.packs:
            self.bot.stdin.write(f"ADD {self.pack_paths[name]}\n".encode())
        self.bot.stdin.flush()
        # On its own iroffer joins some 20 s after the welcome; server_connected_raw sends the JOIN with it.
        if not wait_for(lambda: "Joined #PACKS" in open(os.path.join(self.bot_dir, "bot.log")).read()
                        and open(self.bot_out).read().count("ADD PACK") >= len(self.packs), 90, 0.05):
            sys.exit("iroffer did not join or add its packs: " + open(self.bot_out).read()[-2000:])
        for number in self.packs.values():
            self.bot.stdin.write(f"CHMAXS {number} {self.kib_per_sec}\n".encode())
        self.bot.stdin.flush()

    def restart_bot(self):
        """A killed client leaves a request or an offer on the bot under its nick, and a restarted client
        comes back under the same nick: the bot refuses it ("You already requested that pack") until it
        times the old one out, and ignores a client that asks again too often. A bot that starts afresh
        knows of neither."""
        stop(self.bot)
        self.start_bot()

    def instruction(self, name, filename):
        return {"host": "127.0.0.1", "port": self.port, "channel": self.CHANNEL, "bot": self.BOT,
                "package": self.packs[name], "filename": name}

