"""The main road end to end, in one run: a PLC triggers inspections through Modbus register 11 as
fast as it can while a client on port 3247 counts the result strings, beside the raw rate at which
the same image files are read and decoded (bench_image_decode), and the system terminal's rate of
requests on one session.

The main figure, the C++ PLC (road_plc) triggering back to back, runs in rounds that alternate
with rounds of the raw read+decode (raw first in even rounds, the emulator first in odd ones), so
that both see the same load; each round gives the rate ratio (inspections/s over raw files/s) and
the CPU ratio (the emulator's CPU, all its threads, an inspection over the raw CPU a file), and
the medians over the rounds make the TABLE rows, with the load average of each round. When
road_floor is built, each round also runs the same PLC phase against it in place of the emulator
(the trigger, file, string exchange alone, on ports of its own): its rate and CPU an inspection (all
its threads) make two more TABLE rows, and its threads are listed beside the emulator's.

Run inside a network namespace of its own (the fixed ports), with a Release build:

    tests/e2e/netns.sh /usr/bin/python3 bench/bench_throughput.py build/bench [seconds] [rounds]

Images: 100 grey 640x480 BMP files made with Pillow; product: empty, with one result string.
Prints one line per figure, the inspection rate under the camera's own internal triggers (as
fast as the cycle allows, and continuous) and the rate of bare Modbus round trips (which bounds
the PLC's trigger loop) among them, the round trips of the trigger's rising and falling writes beside
a write that triggers nothing, and where the emulator's time goes while
the PLC triggers: CPU and context switches of each of its threads, an inspection.

A Python PLC is slower than the camera, so the same modes run again with the C++ PLC (road_plc,
built beside bench_image_decode) when it is there: one trigger at a time, back to back, pipelined,
and bare writes, one line each, with the emulator's threads during its back-to-back phase and the
acquisition counters that show where refused triggers stopped. With MORVANTIS_BENCH_PERF=<folder>,
three more back-to-back phases of the C++ PLC run, each watched by one perf tool, their files left
in the folder: `perf stat --per-thread` (stat.txt; session threads started meanwhile count under
the listener that started them), `perf record` with DWARF call graphs (record.txt), and
`perf sched record` (system-wide; sched.txt keeps the emulator's and the PLC's threads: wake-up
to running delays, the scheduler's share of each hand-off)."""
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench"))
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
os.environ["MORVANTIS_BUILD"] = BUILD
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from PIL import Image  # noqa: E402

from emulator_harness import (DATA_LINK_PORT, EmulatorHome, TerminalClient, connect, handle_bytes,  # noqa: E402
                              write_sequence_profile)
from test_result_strings import ALWAYS, string_record  # noqa: E402

MODBUS_PORT = 502
# road_floor's, beside the emulator's (below the namespace's ephemeral range).
FLOOR_MODBUS_PORT = 1502
FLOOR_DATA_PORT = 13247
FILES = 100


def make_images(folder):
    os.makedirs(folder, exist_ok=True)
    for n in range(1, FILES + 1):
        img = Image.new("L", (640, 480))
        img.putdata([(x + y + 7 * n) & 0xFF for y in range(480) for x in range(640)])
        img.save(os.path.join(folder, "Image%03d.BMP" % n))


def raw_decode_rate(folder, seconds=2.0):
    """Files per second and CPU seconds a file, or (None, None) without the program."""
    program = os.path.join(BUILD, "bench", "bench_image_decode")
    if not os.path.exists(program):
        return None, None
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=%g" % seconds],
                         env=dict(os.environ, MORVANTIS_BENCH_IMAGES=folder), capture_output=True,
                         text=True, check=True).stdout
    import json
    run = json.loads(out)["benchmarks"][0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run.get("time_unit", "ns")]
    return run["items_per_second"], run["cpu_time"] * scale


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_counts(pid):
    """Per thread name: CPU seconds, voluntary and involuntary context switches and seconds spent
    runnable on a run queue, waiting for a processor, so far (threads of one name summed). A
    voluntary switch is a sleep and its wake-up: a hand-off or a lock found taken; an involuntary
    one a thread put aside for another."""
    out = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open("%s/%s/comm" % (task, tid)) as f:
                name = f.read().strip()
            with open("%s/%s/stat" % (task, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("%s/%s/status" % (task, tid)) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            with open("%s/%s/schedstat" % (task, tid)) as f:
                queued = int(f.read().split()[1]) / 1e9
        except (OSError, IndexError, ValueError):
            continue  # the thread ended meanwhile
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        row = out.setdefault(name, [0.0, 0, 0, 0.0])
        row[0] += cpu
        row[1] += int(status["voluntary_ctxt_switches"])
        row[2] += int(status["nonvoluntary_ctxt_switches"])
        row[3] += queued
    return out


def thread_lines(before, after, inspections):
    """Lines of the threads that worked between the two counts, per inspection, busiest first."""
    rows = []
    for name, (cpu, vol, invol, queued) in after.items():
        b = before.get(name, [0.0, 0, 0, 0.0])
        d = (cpu - b[0], vol - b[1], invol - b[2], queued - b[3])
        if d[0] > 0 or d[1] > inspections // 20:
            rows.append((d[0], name, d))
    n = max(inspections, 1)
    return ["  %-26s %6.0f us CPU, %5.2f sleeps, %5.2f put aside, %4.0f us waiting for a CPU an inspection" % (
        name, 1e6 * d[0] / n, d[1] / n, d[2] / n, 1e6 * d[3] / n) for _, name, d in sorted(rows, reverse=True)]


class Strings(threading.Thread):
    """Counts the lines arriving on the data-link port and when each arrived."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = connect(DATA_LINK_PORT)
        got = b""
        while b"\n" not in got:  # the session answers a plain line once it runs
            self.sock.sendall(b"\r")
            self.sock.settimeout(0.5)
            try:
                got += self.sock.recv(4096)
            except socket.timeout:
                pass
        self.count = 0
        self.numbers = []
        self.arrived = threading.Condition()
        self.stamps = []
        self.rest = b""

    def run(self):
        self.sock.settimeout(None)
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                return
            if not chunk:
                return
            now = time.perf_counter()
            lines = (self.rest + chunk).split(b"\n")
            self.rest = lines.pop()
            with self.arrived:
                for line in lines:
                    if line.startswith(b"F="):
                        self.numbers.append(int(line[2:]))
                        self.stamps.append(now)
                        self.count += 1
                self.arrived.notify_all()

    def wait_count(self, n, timeout=30.0):
        with self.arrived:
            return self.arrived.wait_for(lambda: self.count >= n, timeout)

    def close(self):
        """Ends the session, so that its reading takes no CPU from a later phase."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.join(timeout=10)
        self.sock.close()


class Plc:
    """Raw Modbus TCP writes of register 11: 1 then 0 is one rising edge, one trigger."""

    def __init__(self):
        deadline = time.monotonic() + 20
        while True:
            try:
                self.sock = connect(MODBUS_PORT)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tid = 0

    def request(self, value, register=11):
        self.tid = (self.tid + 1) & 0xFFFF
        return struct.pack(">HHHBBHH", self.tid, 0, 6, 1, 6, register, value)

    def write(self, value, register=11):
        self.sock.sendall(self.request(value, register))
        got = b""  # the echoed answer, 12 bytes
        while len(got) < 12:
            chunk = self.sock.recv(12 - len(got))
            if not chunk:
                raise RuntimeError("the Modbus slave closed the connection")
            got += chunk

    def trigger(self):
        self.write(1)
        self.write(0)

    def trigger_pipelined(self):
        """Both writes of the edge in one segment, then both answers: one round trip a trigger."""
        self.sock.sendall(self.request(1) + self.request(0))
        got = b""
        while len(got) < 24:
            chunk = self.sock.recv(24 - len(got))
            if not chunk:
                raise RuntimeError("the Modbus slave closed the connection")
            got += chunk


def call(c, payload):
    replies, status = c.call(payload)
    if status != 0:
        raise RuntimeError("%r answered %r" % (payload, status))
    return replies


def fail_count(c, handle):
    return struct.unpack(">I", call(c, b"Pq" + handle_bytes(handle))[0][4:8])[0]


def terminal_rate(seconds):
    c = TerminalClient()
    c.greeted()
    request = b"\xa8\x00\x03TQ\r"
    n = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        c.sock.sendall(request)
        got = b""
        while not got.endswith(b"?"):
            got += c.sock.recv(4096)
        n += 1
    rate = n / (time.perf_counter() - start)
    c.close()
    return rate


def internal_rate(c, handle, period, seconds):
    """Inspections per second under the camera's own internal triggers at the given period
    (0 continuous, -2 as fast as the cycle allows), counted by the product's inspections."""
    call(c, b"YP" + struct.pack(">i", period) + b"\r")
    call(c, b"Yp+")
    time.sleep(0.5)  # the trigger thread takes up the new period
    first, start = fail_count(c, handle), time.perf_counter()
    time.sleep(seconds)
    end, elapsed = fail_count(c, handle), time.perf_counter() - start
    call(c, b"Yp-")
    return (end - first) / elapsed


class Floor:
    """road_floor, the exchange without the emulator, on ports of its own beside the emulator's.
    Its inspections are numbered from 1 on, one a trigger, across the phases it serves."""

    def __init__(self, program, folder):
        self.ports = (FLOOR_MODBUS_PORT, FLOOR_DATA_PORT)
        self.proc = subprocess.Popen([program, "--images", folder, "--modbus-port", str(self.ports[0]),
                                      "--data-port", str(self.ports[1])], stderr=subprocess.PIPE, text=True)
        self.count = 0

    def stop(self):
        self.proc.terminate()
        try:
            err = self.proc.communicate(timeout=10)[1]
        except subprocess.TimeoutExpired:
            self.proc.kill()
            err = self.proc.communicate()[1]
        if err.strip():
            print("road_floor: %s" % err.strip()[-500:])


def floor_phase(program, floor, seconds):
    """One back-to-back phase of the C++ PLC against the floor, with its CPU and thread figures."""
    pid = floor.proc.pid
    samples = []
    r = run_road_plc(program, "back", seconds, after=floor.count, ports=floor.ports,
                     around=lambda: samples.append((thread_counts(pid), cpu_seconds(pid))))
    (threads_start, cpu_start), (threads_end, cpu_end) = samples
    triggers = int(r["triggers"])
    r["inspections"] = r["strings"]
    r["cpu"] = cpu_end - cpu_start
    r["threads"] = thread_lines(threads_start, threads_end, int(r["strings"]))
    # The floor refuses nothing: one string a trigger, numbered on from the last phase.
    r["exact"] = r["strings"] == triggers and (triggers == 0 or (
        r["in_order"] == 1 and r["first_string"] == floor.count + 1 and r["last_string"] == floor.count + triggers))
    floor.count += triggers
    return r


def road_plc():
    """The C++ PLC, or None when it is not built (the Python PLC alone runs then)."""
    program = os.path.join(BUILD, "bench", "road_plc")
    return program if os.access(program, os.X_OK) else None


def road_floor():
    """The exchange without the emulator, or None when it is not built (no floor rows then)."""
    program = os.path.join(BUILD, "bench", "road_floor")
    return program if os.access(program, os.X_OK) else None


def run_road_plc(program, mode, seconds, after=None, around=None, ports=(MODBUS_PORT, DATA_LINK_PORT)):
    """Runs the C++ PLC in one mode; its "key=value" lines as a dict, percentiles as lists. With
    around, a callable, the phase is framed: around() is called once the PLC is connected and just
    before it starts, and again once it has given its results but still holds its sessions (so the
    emulator's threads serving them are still there to be counted). ports: Modbus and data link."""
    args = [program, mode, "--seconds", "%g" % seconds, "--modbus-port", str(ports[0]),
            "--data-port", str(ports[1]), "--sync", "1"]
    if after is not None:
        args += ["--after", str(after)]
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    result, framed = {"pid": proc.pid}, 0
    try:
        for line in proc.stdout:
            line = line.strip()
            if line in ("ready", "end"):
                if around:
                    around()
                framed += 1
                proc.stdin.write("\n")
                proc.stdin.flush()
                continue
            key, _, value = line.partition("=")
            try:
                result[key] = [float(v) for v in value.split("/")] if "/" in value else float(value)
            except ValueError:
                result[key] = value
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if proc.returncode != 0 or framed != 2:
        raise RuntimeError("road_plc %s: %s" % (mode, proc.stderr.read().strip()))
    return result


def settled_count(c, handle):
    """The product's inspection count once it no longer moves."""
    count = None
    while True:
        now = fail_count(c, handle)
        if now == count:
            return count
        count = now
        time.sleep(0.05)


def acquisition_counters(c):
    """The acquisition controller's counters by name ('d' '1'): triggers it saw, acquisitions it
    started and finished."""
    counters = {}
    for reply in call(c, b"d1"):
        label, _, value = reply.partition(b" = ")
        if len(value) == 4:
            counters[label.decode("latin-1")] = struct.unpack(">i", value)[0]
    return counters


def fast_phase(program, c, handle, pid, mode, seconds):
    """One phase of the C++ PLC, with the inspections the product counted meanwhile and the
    emulator's CPU and thread figures over it."""
    first = settled_count(c, handle)
    counters = acquisition_counters(c)
    samples = []
    r = run_road_plc(program, mode, seconds, after=first,
                     around=lambda: samples.append((thread_counts(pid), cpu_seconds(pid))))
    (threads_start, cpu_start), (threads_end, cpu_end) = samples
    cpu = cpu_end - cpu_start
    end = settled_count(c, handle)
    after = acquisition_counters(c)
    r["camera"] = {k: after[k] - counters[k] for k in counters if k in after}
    r["inspections"] = end - first
    r["cpu"] = cpu
    r["threads"] = thread_lines(threads_start, threads_end, end - first)
    # Exactly one string an inspection of this phase, numbered in order.
    r["exact"] = r["strings"] == end - first and (end == first or (
        r["in_order"] == 1 and r["first_string"] == first + 1 and r["last_string"] == end))
    return r


def sched_summary(data, pids, inspections):
    """Per thread of the given processes: how often it was switched in an inspection, its delay from
    wake-up to running (the scheduler's part of each hand-off) and its run time a slice, microseconds."""
    out = subprocess.run(["perf", "sched", "timehist", "-i", data, "--pid", ",".join(str(p) for p in pids)],
                         capture_output=True, text=True).stdout
    threads = {}
    for line in out.splitlines():
        fields = line.split()
        # time, [cpu], name[tid/pid] (the name may hold spaces), wait, delay, run
        if len(fields) < 6 or not fields[1].startswith("[") or "/" not in line:
            continue
        try:
            delay, run = float(fields[-2]), float(fields[-1])
        except ValueError:
            continue
        name = " ".join(fields[2:-3]).rsplit("[", 1)[0]
        threads.setdefault(name, []).append((delay * 1000, run * 1000))
    lines = ["%-18s %9s %9s %9s %9s %9s %10s" % ("thread", "in/insp", "delay p50", "p90", "p99", "mean",
                                                   "run mean")]
    for name, rows in sorted(threads.items(), key=lambda kv: -len(kv[1])):
        delays = sorted(d for d, _ in rows)
        lines.append("%-18s %9.2f %9.0f %9.0f %9.0f %9.0f %10.0f" % (
            name, len(rows) / max(inspections, 1), delays[len(delays) // 2], delays[int(0.9 * len(delays))],
            delays[int(0.99 * len(delays))], statistics.fmean(delays), statistics.fmean(r for _, r in rows)))
    return "\n".join(lines) + "\n"


def perf_phases(program, c, handle, pid, seconds, folder):
    """Back-to-back phases of the C++ PLC under perf: per-thread counts, call graphs of the
    emulator, and the scheduler's wake-up delays of every task. Returns the files written."""
    os.makedirs(folder, exist_ok=True)
    written = []
    for name, command in (
            ("stat", ["perf", "stat", "--per-thread", "-e", "task-clock,context-switches,cpu-migrations,page-faults",
                      "-p", str(pid), "-o", os.path.join(folder, "stat.txt")]),
            # User stacks need DWARF (the Release build keeps no frame pointers); a low rate keeps
            # the file small.
            ("record", ["perf", "record", "--call-graph", "dwarf,8192", "-F", "499", "-p", str(pid), "-o",
                        os.path.join(folder, "record.data")]),
            ("sched", ["perf", "sched", "record", "-o", os.path.join(folder, "sched.data")])):
        perf = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(1.0)  # perf attaches
        r = fast_phase(program, c, handle, pid, "back", seconds)
        perf.send_signal(signal.SIGINT)
        err = perf.communicate(timeout=120)[1]
        if perf.returncode not in (0, -signal.SIGINT):
            raise RuntimeError("perf %s: %s" % (name, err.strip()))
        with open(os.path.join(folder, name + ".phase.txt"), "w") as f:
            f.write("%d inspections in %.3f s, %d triggers\n" % (r["inspections"], r["elapsed"], r["triggers"]))
        if name == "record":
            # Where the samples fell (self), then what each thread's functions cost with all they
            # call, the kernel's share included.
            with open(os.path.join(folder, "record.txt"), "w") as f:
                for view in (["--no-children", "--percent-limit", "0.5"], ["--children", "--percent-limit", "2"]):
                    f.write(subprocess.run(["perf", "report", "-i", os.path.join(folder, "record.data"), "--stdio",
                                            "--sort", "comm,sym", "-g", "none"] + view,
                                           capture_output=True, text=True).stdout)
            written.append(os.path.join(folder, "record.txt"))
        elif name == "sched":
            with open(os.path.join(folder, "sched.txt"), "w") as f:
                f.write(sched_summary(os.path.join(folder, "sched.data"), [pid, r["pid"]], r["inspections"]))
            written.append(os.path.join(folder, "sched.txt"))
        else:
            written.append(os.path.join(folder, "stat.txt"))
    return written


def main_road(program, c, handle, pid, folder, rounds, seconds, floor=None):
    """The C++ PLC back to back and the raw read+decode in alternate rounds (with a floor, its
    phase too: raw, emulator, floor, the order reversed every other round); per round the raw rate
    and CPU a file, each phase's result, the ratios and the load average at its start."""
    out = []
    for n in range(rounds):
        row = {"load": os.getloadavg()[0]}
        order = ("raw", "road", "floor") if floor else ("raw", "road")
        for what in (order if n % 2 == 0 else order[::-1]):
            if what == "raw":
                row["raw"], row["raw_cpu"] = raw_decode_rate(folder, seconds)
            elif what == "road":
                row["road"] = fast_phase(program, c, handle, pid, "back", seconds)
            else:
                row["floor"] = floor_phase(program, floor, seconds)
        for key, prefix in (("road", ""), ("floor", "floor_")):
            if key not in row:
                continue
            r = row[key]
            row[prefix + "rate"] = r["inspections"] / r["elapsed"]
            row[prefix + "cpu_insp"] = r["cpu"] / max(r["inspections"], 1)
            if row["raw"]:
                row[prefix + "ratio"] = row[prefix + "rate"] / row["raw"]
                row[prefix + "cpu_ratio"] = row[prefix + "cpu_insp"] / row["raw_cpu"]
        out.append(row)
    return out


def print_main_road(rounds, seconds):
    """One line a round, then the medians as TABLE rows."""
    for n, row in enumerate(rounds, 1):
        print("main road round %d (load %.1f): %7.0f inspections/s, raw %7.0f files/s, ratio %.2f; CPU %.0f us an "
              "inspection, raw %.0f us a file, ratio %.2f; %d refused of %d triggers; strings %s" % (
                  n, row["load"], row["rate"], row["raw"] or 0, row.get("ratio", 0), 1e6 * row["cpu_insp"],
                  1e6 * (row["raw_cpu"] or 0), row.get("cpu_ratio", 0),
                  row["road"]["triggers"] - row["road"]["inspections"], row["road"]["triggers"],
                  "exact" if row["road"]["exact"] else "MISSING OR OUT OF ORDER"))
    if not all(row["raw"] for row in rounds):
        print("main road: bench_image_decode is not built, no ratio")
        return
    med = statistics.median
    loads = [row["load"] for row in rounds]
    how = ("%d interleaved rounds of %g s (raw, then emulator; swapped every other round), medians; empty product, "
           "one result string, 100 grey 640x480 BMP files; %d CPUs to run on; load %.1f-%.1f" % (
               len(rounds), seconds, len(os.sched_getaffinity(0)), min(loads), max(loads)))
    refused = med(1 - row["road"]["inspections"] / max(row["road"]["triggers"], 1) for row in rounds)
    how += "; %.2f of the PLC's triggers refused (busy)" % refused
    if not all(row["road"]["exact"] for row in rounds):
        how += "; STRINGS MISSING OR OUT OF ORDER"
    how += "; where the CPU goes: the main-road notes below the table"
    print("TABLE\tmain road: empty product, C++ PLC back to back, inspections/s vs raw read+decode files/s\t"
          "%.0f\t%.0f\t%.2f\tratio = ours/raw rate (goal >= 0.8, higher is better); %s" % (
              med(row["rate"] for row in rounds), med(row["raw"] for row in rounds),
              med(row["ratio"] for row in rounds), how))
    print("TABLE\tmain road: emulator CPU an inspection vs raw read+decode CPU a file, us\t%.0f\t%.0f\t%.2f\t"
          "ratio = ours/raw CPU time (goal <= 1.5); all the emulator's threads; %s" % (
              1e6 * med(row["cpu_insp"] for row in rounds), 1e6 * med(row["raw_cpu"] for row in rounds),
              med(row["cpu_ratio"] for row in rounds), how))
    if all("floor" in row for row in rounds):
        print_floor(rounds, seconds)


def print_floor(rounds, seconds):
    """The floor's line a round, its threads in the round of its median CPU ratio beside the
    emulator's in the same round, and its TABLE rows."""
    med = statistics.median

    def trips(r):
        """p50/mean of the rising write's round trip, then of the falling one's, us."""
        return "%.0f/%.0f, %.0f/%.0f" % tuple(r["rising_us"][:2] + r["falling_us"][:2])

    for n, row in enumerate(rounds, 1):
        f = row["floor"]
        print("main road floor round %d: %7.0f inspections/s, ratio %.2f; CPU %.0f us an inspection, ratio %.2f "
              "(emulator %.0f us); %d triggers, strings %s; write round trips p50/mean, trigger 1, trigger 0: %s us "
              "(emulator %s)" % (
                  n, row["floor_rate"], row["floor_ratio"], 1e6 * row["floor_cpu_insp"], row["floor_cpu_ratio"],
                  1e6 * row["cpu_insp"], f["triggers"], "exact" if f["exact"] else "MISSING OR OUT OF ORDER",
                  trips(f), trips(row["road"])))
    middle = sorted(rounds, key=lambda row: row["floor_cpu_ratio"])[len(rounds) // 2]
    for name, key, prefix in (("road_floor", "floor", "floor_"), ("emulator", "road", "")):
        r = middle[key]
        print("%s threads in the same round's back-to-back phase, an inspection (%.0f us of CPU, %.0f us of wall "
              "time each):" % (name, 1e6 * middle[prefix + "cpu_insp"], 1e6 * r["elapsed"] / max(r["inspections"], 1)))
        for line in r["threads"]:
            print(line)
    loads = [row["load"] for row in rounds]
    how = ("road_floor (plain sockets and threads, futex hand-offs, the same DecodeImageFile call) in place of the "
           "emulator under the same road_plc back to back; no trigger refused (at most 4 inspections under way, a "
           "trigger beyond waits for its answer); %d interleaved rounds of %g s (raw, emulator, floor; reversed "
           "every other round), medians; same 100 grey 640x480 BMP files; %d CPUs to run on; load %.1f-%.1f; "
           "emulator in the same rounds %.0f/s, %.0f us" % (
               len(rounds), seconds, len(os.sched_getaffinity(0)), min(loads), max(loads),
               med(row["rate"] for row in rounds), 1e6 * med(row["cpu_insp"] for row in rounds)))
    if not all(row["floor"]["exact"] for row in rounds):
        how += "; STRINGS MISSING OR OUT OF ORDER"
    how += "; see the floor's notes below the table"
    print("TABLE\tmain road floor: the prescribed exchange alone (two Modbus round trips, read+decode, three thread "
          "hand-offs, one string send), inspections/s vs raw\t%.0f\t%.0f\t%.2f\tratio = floor/raw rate; %s" % (
              med(row["floor_rate"] for row in rounds), med(row["raw"] for row in rounds),
              med(row["floor_ratio"] for row in rounds), how))
    print("TABLE\tmain road floor: the prescribed exchange alone, CPU an inspection vs raw read+decode CPU a file, "
          "us\t%.0f\t%.0f\t%.2f\tratio = floor/raw CPU time (the emulator's goal <= 1.5); all the floor's threads; "
          "%s" % (1e6 * med(row["floor_cpu_insp"] for row in rounds), 1e6 * med(row["raw_cpu"] for row in rounds),
                  med(row["floor_cpu_ratio"] for row in rounds), how))


def print_fast(fast, raw):
    """The C++ PLC's figures, one line a mode, then the emulator's threads in its back-to-back phase."""
    def of_raw(rate):
        return ", %.2f of raw" % (rate / raw) if raw else ""

    def trips(r, key):
        v = r.get(key + "_us")
        return "%.0f/%.0f/%.0f/%.0f" % tuple(v[:4]) if v else "-"

    once, back, piped, plain = fast["once"], fast["back"], fast["piped"], fast["plain"]
    print("C++ PLC one at a time          %8.0f inspections/s%s; trigger-to-string p50/mean/p90/p99 %s us "
          "(%s after the falling write's answer); %d of %d refused (%d waits of %.0f ms ran out)" % (
              once["inspections"] / once["elapsed"], of_raw(once["inspections"] / once["elapsed"]),
              trips(once, "trigger_to_string"), trips(once, "answer_to_string"),
              once["triggers"] - once["inspections"], once["triggers"], once["timeouts"], once["timeout_ms"]))
    print("  its write round trips, us     p50/mean/p90/p99: trigger 1 %s; trigger 0 %s" % (
        trips(once, "rising"), trips(once, "falling")))
    for name, r in (("back to back", back), ("pipelined", piped)):
        rate = r["inspections"] / r["elapsed"]
        print("C++ PLC %-22s %8.0f inspections/s%s; %.0f triggers/s, %.2f refused (busy); strings %s" % (
            name, rate, of_raw(rate), r["triggers"] / r["elapsed"], 1 - r["inspections"] / max(r["triggers"], 1),
            "exactly one per inspection, in order" if r["exact"] else "MISSING OR OUT OF ORDER (%d for %d)" % (
                r["strings"], r["inspections"])))
        # Where a refused trigger stopped: the camera saw it and started no acquisition (busy), or
        # an acquisition ran and brought no inspection.
        cam = r["camera"]
        print("  camera saw %d triggers, started %d acquisitions, finished %d" % (
            cam.get("InspectionImageCount", -1), cam.get("StartAcquisition", -1), cam.get("FinishedCount", -1)))
    plain_rate = plain["writes"] / plain["elapsed"]
    print("C++ PLC bare writes            %8.0f /s: the trigger loop's ceiling %.0f triggers/s%s" % (
        plain_rate, plain_rate / 2, of_raw(plain_rate / 2)))
    print("C++ PLC write round trips, us  p50/mean/p90/p99: trigger 1 %s; trigger 0 %s; both at once %s; "
          "no trigger %s" % (trips(back, "rising"), trips(back, "falling"), trips(piped, "edge"), trips(plain, "write")))
    print("emulator threads in the C++ PLC's back-to-back phase, an inspection (%.0f us of wall time each):" % (
        1e6 * back["elapsed"] / max(back["inspections"], 1)))
    for line in back["threads"]:
        print(line)
    print("CPU of the emulator, an inspection: %.0f us one at a time, %.0f us back to back, %.0f us pipelined" % tuple(
        1e6 * r["cpu"] / max(r["inspections"], 1) for r in (once, back, piped)))


def main():
    work = tempfile.mkdtemp(prefix="morvantis-bench-")
    folder = os.path.join(work, "images")
    make_images(folder)
    program = road_plc()
    # Without the C++ PLC, the raw rate is taken before and after the run, for the Python PLC's figures.
    raw, raw_cpu = (None, None) if program else raw_decode_rate(folder)
    raw_after, raw_cpu_after = raw, raw_cpu
    rounds = []
    home = EmulatorHome()
    write_sequence_profile(home.home, folder, FILES)
    emulator = home.start()
    try:
        c = TerminalClient()
        c.greeted()
        handle = struct.unpack(">h", call(c, b"PA" + b"Bench\r")[0][:2])[0]
        sid = struct.unpack(">H", call(c, b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
        call(c, b"Pd" + handle_bytes(handle) + struct.pack(">H", sid) + b"s" +
             string_record(sid, "F=%i<-1.FailCount>\n", ALWAYS))
        call(c, b"Yp-")
        call(c, b"PI" + handle_bytes(handle))
        call(c, b"Y+")
        strings = Strings()
        strings.start()
        plc = Plc()
        # Latency: one trigger at a time, the next after its string came.
        # A trigger that comes before the camera has closed the last acquisition is refused (its
        # string can be out before that), so one without a string within a second is repeated.
        latencies, refused = [], 0
        while len(latencies) < 2000:
            before = strings.count
            t0 = time.perf_counter()
            plc.trigger()
            if not strings.wait_count(before + 1, timeout=1.0):
                refused += 1
                if refused > 100:
                    raise RuntimeError("triggers bring no strings")
                continue
            latencies.append(strings.stamps[before] - t0)
        # Throughput: triggers back to back; those the camera refuses while busy are not counted.
        first = fail_count(c, handle)
        received = strings.count
        triggers = 0
        threads_start = thread_counts(emulator.proc.pid)
        cpu_start = cpu_seconds(emulator.proc.pid)
        start = time.perf_counter()
        rising, falling = [], []  # round trips of the trigger's two writes, seconds
        while time.perf_counter() - start < SECONDS:
            t0 = time.perf_counter()
            plc.write(1)
            t1 = time.perf_counter()
            plc.write(0)
            rising.append(t1 - t0)
            falling.append(time.perf_counter() - t1)
            triggers += 1
        elapsed = time.perf_counter() - start
        end = None
        while end != fail_count(c, handle):
            end = fail_count(c, handle)
            strings.wait_count(received + (end - first), timeout=10)
        inspections = end - first
        cpu = cpu_seconds(emulator.proc.pid) - cpu_start
        threads = thread_lines(threads_start, thread_counts(emulator.proc.pid), inspections)
        # A string of the latency phase that came late (a trigger taken for refused) is not
        # one of this phase's.
        late = [n for n in strings.numbers[received:] if n <= first]
        numbers = [n for n in strings.numbers[received:] if n > first]
        got = len(numbers)
        in_order = numbers == list(range(first + 1, end + 1))
        # The same edges with both writes sent at once: the PLC's own round trips count half.
        piped_first, piped_triggers = fail_count(c, handle), 0
        piped_start = time.perf_counter()
        while time.perf_counter() - piped_start < min(SECONDS, 5.0):
            plc.trigger_pipelined()
            piped_triggers += 1
        piped_elapsed = time.perf_counter() - piped_start
        piped = fail_count(c, handle) - piped_first
        # The same loop writing a register outside the command word: the round trips of this PLC
        # and of the Modbus session alone, no trigger. Two of them make one edge, so half this
        # rate bounds the rate of the trigger loop above, whatever the camera does.
        plain, plain_start, plain_trips = 0, time.perf_counter(), []
        while time.perf_counter() - plain_start < min(SECONDS, 5.0):
            t0 = time.perf_counter()
            plc.write(plain & 1, register=100)
            plain_trips.append(time.perf_counter() - t0)
            plain += 1
        plain_rate = plain / (time.perf_counter() - plain_start)
        # The same modes with the C++ PLC, the Python sessions closed so they take no CPU.
        fast, perf_files = {}, []
        if program:
            strings.close()
            plc.sock.close()
            pid = emulator.proc.pid
            short = min(SECONDS, 5.0)
            floor = Floor(road_floor(), folder) if road_floor() else None
            try:
                rounds = main_road(program, c, handle, pid, folder, ROUNDS, SECONDS / 2, floor)
            finally:
                if floor:
                    floor.stop()
            if all(row["raw"] for row in rounds):
                raw = raw_after = statistics.median(row["raw"] for row in rounds)
                raw_cpu = raw_cpu_after = statistics.median(row["raw_cpu"] for row in rounds)
                # The round of the median ratio stands for the phase in the lines below.
                fast["back"] = sorted(rounds, key=lambda row: row["ratio"])[len(rounds) // 2]["road"]
            else:
                fast["back"] = rounds[len(rounds) // 2]["road"]
            fast["once"] = fast_phase(program, c, handle, pid, "once", short)
            fast["piped"] = fast_phase(program, c, handle, pid, "piped", short)
            fast["plain"] = run_road_plc(program, "plain", short)
            if os.environ.get("MORVANTIS_BENCH_PERF"):
                perf_files = perf_phases(program, c, handle, pid, SECONDS, os.environ["MORVANTIS_BENCH_PERF"])
        term = terminal_rate(min(SECONDS, 5.0))
        fastest = internal_rate(c, handle, -2, min(SECONDS, 5.0))
        continuous = internal_rate(c, handle, 0, min(SECONDS, 5.0))
        call(c, b"Y-")
        c.close()
    finally:
        code, err = home.stop()
        home.remove()
    if not program:
        # Once more after the run: on a shared machine the raw rate moves with the load, so the
        # ratio is taken to the mean of the two.
        raw_after, raw_cpu_after = raw_decode_rate(folder)
    shutil.rmtree(work, ignore_errors=True)
    lat = sorted(latencies)
    print("build                          %s" % BUILD)
    if raw and raw_after:
        print("raw read+decode                %8.0f files/s (%s)" % (
            (raw + raw_after) / 2, "median of the main road's rounds" if program else
            "%.0f before, %.0f after the run" % (raw, raw_after)))
    print("Modbus triggers sent           %8.0f /s (%d in %.1f s)" % (triggers / elapsed, triggers, elapsed))
    print("inspections                    %8.0f /s (%d)" % (inspections / elapsed, inspections))
    if raw and raw_after:
        print("end to end / raw read+decode   %8.2f" % (inspections / elapsed / ((raw + raw_after) / 2)))
        # CPU a file against the emulator's CPU (all its threads) an inspection: unlike the rates,
        # not moved by how many threads the load lets run at once.
        raw_file = (raw_cpu + raw_cpu_after) / 2
        print("CPU an image: raw / emulator   %8.2f (%.0f us a raw file, %.0f us an inspection)" % (
            raw_file * inspections / cpu if cpu else 0.0, 1e6 * raw_file, 1e6 * cpu / max(inspections, 1)))
    print("triggers refused (busy)        %8.2f of those sent" % (1 - inspections / max(triggers, 1)))
    print("emulator threads in that phase, an inspection (%.0f us of wall time each):" % (
        1e6 * elapsed / max(inspections, 1)))
    for line in threads:
        print(line)
    print("strings received on 3247       %8.0f /s (%d, %s)" % (got / elapsed, got,
          "exactly one per inspection, in order" if in_order and got == inspections else "MISSING OR OUT OF ORDER"))
    if late:
        print("late strings of the latency phase: %r" % late)
    print("trigger-to-string p50 / p99    %8.3f / %.3f ms (%d triggers repeated)" % (
        1000 * statistics.median(lat), 1000 * lat[int(0.99 * len(lat))], refused))
    print("pipelined Modbus triggers      %8.0f inspections/s (%.2f of %d triggers refused)%s" % (
        piped / piped_elapsed, 1 - piped / max(piped_triggers, 1), piped_triggers,
        ", %.2f of raw read+decode" % (piped / piped_elapsed / ((raw + raw_after) / 2)) if raw and raw_after else ""))
    print("Modbus round trips, no trigger %8.0f /s: the trigger loop's ceiling %.0f triggers/s%s" % (
        plain_rate, plain_rate / 2,
        ", %.2f of raw read+decode" % (plain_rate / 2 / ((raw + raw_after) / 2)) if raw and raw_after else ""))
    print("Modbus write round trips, us   p50 / mean / p90: %s" % "; ".join(
        "%s %.0f / %.0f / %.0f" % (name, 1e6 * statistics.median(trips), 1e6 * statistics.fmean(trips),
                                   1e6 * sorted(trips)[int(0.9 * len(trips))])
        for name, trips in (("trigger 1", rising), ("trigger 0", falling), ("no trigger", plain_trips))))
    print("terminal requests, one session %8.0f /s" % term)
    print("internal triggers, fastest     %8.0f inspections/s (%.2f of continuous)" % (
        fastest, fastest / continuous if continuous else 0.0))
    print("internal triggers, continuous  %8.0f inspections/s" % continuous)
    if fast:
        print_fast(fast, (raw + raw_after) / 2 if raw and raw_after else None)
        print_main_road(rounds, SECONDS / 2)
    else:
        print("C++ PLC                        not built (road_plc): the Python PLC alone")
    for path in perf_files:
        print("perf                           %s" % path)
    print("load average                   %s" % " ".join("%.1f" % v for v in os.getloadavg()))
    if code != 0:
        print("emulator ended with %d: %s" % (code, err[-500:]))


if __name__ == "__main__":
    main()
