"""FTP transfer time of a 4 MiB file in binary, active mode (the server offers no passive mode),
beside a plain loopback socket copy of the same bytes: a Python ftplib client logs in before the
clock starts, so each figure holds the transfer alone (PORT, the command, the data connection and
the closing reply), not a client's start and login. The copy runs the same way round as active
mode (the client listens, the other end connects and answers a count when done, as the closing
reply does); its other end is a plain blocking socket in a process of its own, as the emulator is,
and its client side does what ftplib's does: the same 64 KiB sends read from a file object, the
same 64 KiB receives on a socket with ftplib's time-out, each block stored at its place in one
buffer touched before the clock (a buffer that grows during the transfer takes fresh pages, whose
faults on this host cost 10 to 60 us each and made the figures swing five-fold). What each client
received is checked after the clock. The emulated flash holds 10 MiB in all, so 4 MiB fits beside
the camera's own files. A third figure is the least a store that keeps what it received safe
from a host crash must do: the same copy, its other end writing each block into a host file of
the same size in the emulator's home, on the disk of the emulated flash's file, in place as the
flash's file is written, and syncing it once before it answers. With bench_flashfs built, the
flash file system's own times for a 4 MiB file follow, for scale.

Run inside a network namespace of its own (port 21), with a Release build:

    tests/e2e/netns.sh /usr/bin/python3 bench/bench_ftp.py build/bench [rounds]

Prints one line per figure (the median of the rounds) and TABLE rows (ratio = ours/copy time)."""
import ftplib
import io
import os
import socket
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 21
os.environ["MORVANTIS_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from emulator_harness import EmulatorHome, port_open, wait_for  # noqa: E402

SIZE = 4 * 1024 * 1024
BLOCK = 65536
TIMEOUT = 120  # the client's, as ftplib's data connection has it


class Sink:
    """Where a client's received blocks go, each at its place in one buffer touched once before
    any clock starts."""

    def __init__(self, data):
        self.buffer = bytearray(data)
        self.view = memoryview(self.buffer)
        self.at = 0

    def clear(self):
        self.at = 0  # blocks are stored in order from the start, so a full count rewrote every byte

    def write(self, block):
        self.view[self.at:self.at + len(block)] = block
        self.at += len(block)

    def holds(self, data):
        return self.at == len(data) and self.buffer == data


# The copy's other end, in a process of its own as the emulator is (two threads of one Python
# process would take turns at its lock): it reads the bytes from its input, then serves one line
# at a time, "send PORT", "receive PORT" or "store PORT", by connecting to that port on the
# loopback, sending the bytes or receiving until the end (store: each block written at its place in
# the file named on its command line, then the file synced), and answering the count it moved.
PEER = r"""
import os, socket, sys
data = sys.stdin.buffer.read(%d)
fd = os.open(sys.argv[1], os.O_WRONLY)
for line in sys.stdin:
    what, port = line.split()
    with socket.create_connection(("127.0.0.1", int(port))) as s:
        if what == "send":
            s.sendall(data)
            n = len(data)
        else:
            n = 0
            while True:
                chunk = s.recv(%d)
                if not chunk:
                    break
                if what == "store":
                    os.pwrite(fd, chunk, n)
                n += len(chunk)
            if what == "store":
                os.fdatasync(fd)
    sys.stdout.write("%%d\n" %% n)
    sys.stdout.flush()
""" % (SIZE, BLOCK)


class SocketCopy:
    """The same bytes over a fresh loopback connection, the same way round as active mode: the
    client listens, the other end connects. The client's side works as ftplib's does; the other
    end is a plain blocking socket in a process of its own, and its answer of the count ends the
    transfer as the closing reply ends an FTP transfer."""

    def __init__(self, data, store_path):
        self.data = data
        self.peer = subprocess.Popen([sys.executable, "-c", PEER, store_path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.peer.stdin.write(data)
        self.peer.stdin.flush()

    def close(self):
        self.peer.stdin.close()
        self.peer.wait(timeout=60)

    def run(self, upload, sink, store=False):
        """Seconds from the listen to the other end's count; upload sends from here (as STOR
        does), else the bytes come here (as RETR); store makes the other end keep an upload
        durably."""
        start = time.perf_counter()
        with socket.create_server(("127.0.0.1", 0), backlog=1) as listener:
            listener.settimeout(TIMEOUT)
            what = (b"store" if store else b"receive") if upload else b"send"
            self.peer.stdin.write(b"%s %d\n" % (what, listener.getsockname()[1]))
            self.peer.stdin.flush()
            conn = listener.accept()[0]
        with conn:
            conn.settimeout(TIMEOUT)
            if upload:
                source = io.BytesIO(self.data)
                while True:
                    block = source.read(BLOCK)
                    if not block:
                        break
                    conn.sendall(block)
            else:
                while True:
                    chunk = conn.recv(BLOCK)
                    if not chunk:
                        break
                    sink.write(chunk)
        count = int(self.peer.stdout.readline())
        elapsed = time.perf_counter() - start
        assert count == len(self.data), count
        return elapsed


def main():
    data = os.urandom(SIZE)
    sink = Sink(data)
    env = EmulatorHome()
    # The durable copy's file: in the emulator's home, where its flash file lies too, written and
    # synced once before any clock so its blocks exist, as the flash file's do.
    store_path = os.path.join(env.home, "durable-copy.bin")
    with open(store_path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    copy = SocketCopy(data, store_path)
    stor, retr, copy_up, copy_down, copy_store = [], [], [], [], []
    try:
        env.start()
        wait_for(lambda: port_open(21), "port 21", 20.0)
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", 21, timeout=TIMEOUT)
        ftp.login("anyone", "x")
        ftp.set_pasv(False)
        ftp.voidcmd("TYPE I")
        for _ in range(ROUNDS):
            start = time.perf_counter()
            ftp.storbinary("STOR big.bin", io.BytesIO(data), blocksize=BLOCK)
            stor.append(time.perf_counter() - start)
            sink.clear()
            start = time.perf_counter()
            ftp.retrbinary("RETR big.bin", sink.write, blocksize=BLOCK)
            retr.append(time.perf_counter() - start)
            if not sink.holds(data):
                raise RuntimeError("RETR gave %d bytes, not the %d stored" % (sink.at, SIZE))
            copy_up.append(copy.run(True, sink))
            sink.clear()
            copy_down.append(copy.run(False, sink))
            if not sink.holds(data):
                raise RuntimeError("the socket copy gave %d bytes, not %d" % (sink.at, SIZE))
            copy_store.append(copy.run(True, sink, store=True))
        ftp.delete("big.bin")
        try:
            ftp.quit()
        except (EOFError, OSError):
            pass  # the session may end before its goodbye is read; the figures are taken
        ftp.close()
    finally:
        copy.close()
        if env.emulator:
            env.stop()
        env.remove()
    how = ("ftplib, logged in before the clock, active mode, TYPE I, 64 KiB blocks, received blocks stored in a "
           "buffer touched before the clock; median of %d; peer = Python loopback socket copy of the same bytes to "
           "or from a process of its own, its client side working as ftplib's; ratio = ours/peer time" % ROUNDS)
    for name, ours, peer in (("RETR", retr, copy_down), ("STOR", stor, copy_up)):
        o, p = statistics.median(ours), statistics.median(peer)
        print("FTP %s 4 MiB: %.1f ms (%.1f MB/s); socket copy %.1f ms (%.1f MB/s)" % (
            name, 1e3 * o, SIZE / o / 1e6, 1e3 * p, SIZE / p / 1e6))
        print("TABLE\tFTP %s 4 MiB, ms\t%.1f\t%.1f\t%.1f\t%s" % (name, 1e3 * o, 1e3 * p, o / p, how))
    f, p, o = statistics.median(copy_store), statistics.median(copy_up), statistics.median(stor)
    print("durable socket copy 4 MiB: %.1f ms (%.1f MB/s)" % (1e3 * f, SIZE / f / 1e6))
    print("TABLE\tFTP STOR floor: the socket copy stored durably, ms\t%.1f\t%.1f\t%.1f\t%s" % (
        1e3 * f, 1e3 * p, f / p,
        "the upload copy's other end writes each block in place into a 4 MiB host file in the emulator's "
        "home, on the emulated flash file's disk (written and synced before the clock), and syncs it once "
        "(fdatasync) before it answers, the least a store safe from a host crash does; in the same rounds; "
        "median of %d; "
        "ratio = floor/copy time (the STOR goal's peer); our STOR %.1f ms, %.2f of the floor" % (
            ROUNDS, 1e3 * o, o / f)))
    flashfs = os.path.join(BUILD, "bench", "bench_flashfs")
    if os.access(flashfs, os.X_OK):
        r = subprocess.run([flashfs, "--benchmark_filter=Large", "--benchmark_format=csv"], capture_output=True,
                           text=True, timeout=600)
        for line in r.stdout.splitlines():
            # name, iterations, real time, CPU time, unit: the rate Google Benchmark prints comes
            # from the CPU time, which leaves out the wait for the host file's sync.
            fields = line.split(",")
            if fields[0].startswith('"BM_') and len(fields) > 4 and fields[4] == "ms":
                print("flash file system %s 4 MiB: %.2f ms (%.2f ms CPU)" % (
                    fields[0].strip('"')[3:], float(fields[2]), float(fields[3])))


if __name__ == "__main__":
    main()
