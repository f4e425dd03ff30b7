"""FTP transfer time of a 4 MiB file in binary, active mode (the server offers no passive mode),
beside a plain loopback socket copy of the same bytes: a Python ftplib client logs in before the
clock starts, so each figure holds the transfer alone (PORT, the command, the data connection and
the closing reply), not a client's start and login. The copy runs the same way round as active
mode (the receiver listens, the sender connects) with the same 64 KiB reads. The emulated flash
holds 10 MiB in all, so 4 MiB fits beside the camera's own files. With bench_flashfs built, the
flash file system's own rates for a large file follow, for scale.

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
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
os.environ["MORVANTIS_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from emulator_harness import EmulatorHome, port_open, wait_for  # noqa: E402

SIZE = 4 * 1024 * 1024
BLOCK = 65536


def socket_copy(data, upload):
    """Seconds to move the bytes over a fresh loopback connection, from the connect to the last
    byte read and the sender's close seen; upload reverses the roles of listener and sender, as
    STOR does against RETR."""
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    got = []

    def send(sock):
        with sock:
            sock.sendall(data)

    def receive(sock):
        with sock:
            n = 0
            while True:
                chunk = sock.recv(BLOCK)
                if not chunk:
                    break
                n += len(chunk)
            got.append(n)

    start = time.perf_counter()
    if upload:  # the client (here: this thread) sends to the listening side
        helper = threading.Thread(target=lambda: receive(listener.accept()[0]))
        helper.start()
        send(socket.create_connection(("127.0.0.1", port)))
    else:
        helper = threading.Thread(target=lambda: send(socket.create_connection(("127.0.0.1", port))))
        helper.start()
        receive(listener.accept()[0])
    helper.join()
    elapsed = time.perf_counter() - start
    listener.close()
    assert got == [len(data)], got
    return elapsed


def main():
    data = os.urandom(SIZE)
    env = EmulatorHome()
    stor, retr, copy_up, copy_down = [], [], [], []
    try:
        env.start()
        wait_for(lambda: port_open(21), "port 21", 20.0)
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", 21, timeout=120)
        ftp.login("anyone", "x")
        ftp.set_pasv(False)
        ftp.voidcmd("TYPE I")
        for _ in range(ROUNDS):
            start = time.perf_counter()
            ftp.storbinary("STOR big.bin", io.BytesIO(data), blocksize=BLOCK)
            stor.append(time.perf_counter() - start)
            back = io.BytesIO()
            start = time.perf_counter()
            ftp.retrbinary("RETR big.bin", back.write, blocksize=BLOCK)
            retr.append(time.perf_counter() - start)
            if back.getvalue() != data:
                raise RuntimeError("RETR gave %d bytes, not the %d stored" % (len(back.getvalue()), SIZE))
            copy_up.append(socket_copy(data, True))
            copy_down.append(socket_copy(data, False))
        ftp.delete("big.bin")
        try:
            ftp.quit()
        except (EOFError, OSError):
            pass  # the session may end before its goodbye is read; the figures are taken
        ftp.close()
    finally:
        if env.emulator:
            env.stop()
        env.remove()
    how = ("ftplib, logged in before the clock, active mode, TYPE I, 64 KiB blocks; median of %d; peer = Python "
           "loopback socket copy of the same bytes; ratio = ours/peer time" % ROUNDS)
    for name, ours, peer in (("RETR", retr, copy_down), ("STOR", stor, copy_up)):
        o, p = statistics.median(ours), statistics.median(peer)
        print("FTP %s 4 MiB: %.1f ms (%.1f MB/s); socket copy %.1f ms (%.1f MB/s)" % (
            name, 1e3 * o, SIZE / o / 1e6, 1e3 * p, SIZE / p / 1e6))
        print("TABLE\tFTP %s 4 MiB, ms\t%.1f\t%.1f\t%.1f\t%s" % (name, 1e3 * o, 1e3 * p, o / p, how))
    flashfs = os.path.join(BUILD, "bench", "bench_flashfs")
    if os.access(flashfs, os.X_OK):
        r = subprocess.run([flashfs, "--benchmark_filter=Large", "--benchmark_format=csv"], capture_output=True,
                           text=True, timeout=600)
        for line in r.stdout.splitlines():
            fields = line.split(",")
            if fields[0].startswith('"BM_') and len(fields) > 5 and fields[5]:
                print("flash file system %s: %.2f MB/s" % (fields[0].strip('"')[3:], float(fields[5]) / 1e6))


if __name__ == "__main__":
    main()
