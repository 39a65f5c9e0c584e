"""A TCP proxy that injects faults, for the soak run (python3 standard library only).

Each accepted connection is relayed to one upstream address by two threads. The
proxy counts the response bytes of every request (by its request target), can
cut the connections that are sending a body, stall every transfer for a while,
and, in front of an HTTP service, answer 503 or nothing at all.
"""
import collections
import socket
import threading
import time

ANSWER_503 = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 62\r\n"
              b"Connection: close\r\n\r\n"
              b'{"error":"unavailable","message":"maintenance (fault run)"}  \n')


class Conn:
    def __init__(self, down, up):
        self.down, self.up = down, up
        self.target = None  # request target of the answer being relayed
        self.body_bytes = 0  # bytes relayed for that target
        self.closed = False

    def close(self):
        self.closed = True
        for s in (self.down, self.up):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class FaultProxy:
    def __init__(self, upstream_port, name):
        self.name = name
        self.upstream = ("127.0.0.1", upstream_port)
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(512)
        self.port = self.lsock.getsockname()[1]
        self.host_from = f"Host: 127.0.0.1:{self.port}\r\n".encode()
        self.host_to = f"Host: 127.0.0.1:{upstream_port}\r\n".encode()
        self.mu = threading.Lock()
        self.conns = set()
        self.bytes = collections.Counter()  # target -> response bytes relayed
        self.interrupted = collections.Counter()  # target -> bytes of its requests cut or stalled
        self.stall_until = 0.0
        self.mode = "pass"  # "pass", "503" or "silent"
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    # --- faults ---------------------------------------------------------------------------
    def cut(self):
        """Closes every connection that is relaying a body; returns how many."""
        with self.mu:
            busy = [c for c in self.conns if c.target and c.body_bytes > 0]
            for c in busy:
                self.interrupted[c.target] += c.body_bytes
        for c in busy:
            c.close()
        return len(busy)

    def stall(self, seconds):
        with self.mu:
            self.stall_until = time.monotonic() + seconds
            for c in self.conns:
                if c.target:
                    self.interrupted[c.target] += c.body_bytes

    def set_mode(self, mode):
        self.mode = mode
        if mode != "pass":
            # Kept-alive connections would bypass the new mode.
            with self.mu:
                conns = list(self.conns)
            for c in conns:
                c.close()

    def close(self):
        self.stopping = True
        self.lsock.close()
        with self.mu:
            conns = list(self.conns)
        for c in conns:
            c.close()

    # --- relay ----------------------------------------------------------------------------
    def _accept(self):
        while not self.stopping:
            try:
                down, _ = self.lsock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(down,), daemon=True).start()

    def _serve(self, down):
        mode = self.mode
        if mode == "silent":
            self._hold(down)
            return
        if mode == "503":
            try:
                down.settimeout(5)
                down.recv(65536)
                down.sendall(ANSWER_503)
            except OSError:
                pass
            down.close()
            return
        try:
            up = socket.create_connection(self.upstream, timeout=10)
            up.settimeout(None)
        except OSError:
            down.close()
            return
        c = Conn(down, up)
        with self.mu:
            self.conns.add(c)
        threading.Thread(target=self._requests, args=(c,), daemon=True).start()
        self._answers(c)
        with self.mu:
            self.conns.discard(c)
        c.close()

    def _hold(self, down):
        """Accepts and never answers, until the mode changes or the client leaves."""
        down.settimeout(0.5)
        while self.mode == "silent" and not self.stopping:
            try:
                if down.recv(65536) == b"":
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        down.close()

    def _requests(self, c):
        while True:
            try:
                data = c.down.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            # A request starts with its request line; curl sends one request at a time.
            if data[:4] in (b"GET ", b"POST", b"HEAD"):
                line = data.split(b"\r\n", 1)[0].split(b" ")
                with self.mu:
                    c.target = line[1].decode("latin-1") if len(line) > 1 else "?"
                    c.body_bytes = 0
            # The demo service answers only to its own address in Host.
            data = data.replace(self.host_from, self.host_to)
            try:
                c.up.sendall(data)
            except OSError:
                break
        c.close()

    def _answers(self, c):
        while True:
            wait = self.stall_until - time.monotonic()
            if wait > 0:
                time.sleep(min(wait, 0.5))
                if c.closed:
                    return
                continue
            try:
                data = c.up.recv(65536)
            except OSError:
                return
            if not data:
                return
            with self.mu:
                if c.target:
                    self.bytes[c.target] += len(data)
                    c.body_bytes += len(data)
            try:
                c.down.sendall(data)
            except OSError:
                return
