"""The script machine beside OpenJDK on the same loop program (integer arithmetic, array access,
calls), each timing its own loop with start-up excluded, the same statistic on both sides: the
median of RUNS timed runs of one call of the loop each, in CPU time of the thread that runs it (the
wall time beside: on a shared machine it moves with the load). The VM through bench_script_vm
(Google Benchmark, one iteration a repetition), OpenJDK's interpreter (java -Xint, the like-for-like
peer) and, for scale, OpenJDK with its JIT (Java after one untimed call). Then the transfer, parse and
preparation time of a class of about 5,000 instructions, and the inspections per second of a
product with and without a Script tool.
The programs of PROGRAMS (a sieve, recursive calls, double arithmetic with a native, strings) are
each timed per call of work(n) beside java -Xint with the same statistic.

    /usr/bin/python3 bench/bench_script.py build/bench [runs]

Prints one line per figure and TABLE rows (ratio = ours/peer time a loop)."""
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 11
SCRIPTC = os.path.join(ROOT, "script", "tools", "scriptc.py")
N = 1000000

LOOP = """public class Loop {
    static int step(int a, int b) { return (a * 31 + b) ^ (a >>> 3); }
    public static int work(int n) {
        int[] table = new int[64];
        int acc = 1;
        for (int i = 0; i < n; i++) {
            int k = i & 63;
            table[k] = step(table[k], i);
            acc += table[(k + 7) & 63] - (acc >> 2);
        }
        return acc;
    }
    public static void main(String[] args) {
        work(ZOR.Strings.toInteger(args[0]));
    }
}
"""

TIMER = """import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
public class Timer {
    public static void main(String[] args) {
        ThreadMXBean bean = ManagementFactory.getThreadMXBean();
        int n = Integer.parseInt(args[0]);
        int runs = Integer.parseInt(args[1]);
        Loop.work(n);
        for (int r = 0; r < runs; r++) {
            long t = System.nanoTime(), c = bean.getCurrentThreadCpuTime();
            Loop.work(n);
            System.out.println((System.nanoTime() - t) + " " + (bean.getCurrentThreadCpuTime() - c));
        }
    }
}
"""

# More of what scripts do, each timed per call of work(n) on both sides: a boolean-array sieve,
# recursive calls, double arrays with a native call per turn, and strings joined by natives.
PROGRAMS = (
    ("Sieve", 1000000, """public class Sieve {
    public static int work(int n) {
        boolean[] composite = new boolean[n + 1];
        int count = 0;
        for (int i = 2; i <= n; i++) {
            if (!composite[i]) {
                count++;
                for (int j = i + i; j <= n; j += i)
                    composite[j] = true;
            }
        }
        return count;
    }
    public static void main(String[] args) {
        work(ZOR.Strings.toInteger(args[0]));
    }
}
"""),
    ("Fib", 24, """public class Fib {
    static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
    public static int work(int n) { return fib(n); }
    public static void main(String[] args) {
        work(ZOR.Strings.toInteger(args[0]));
    }
}
"""),
    ("Geometry", 200000, """public class Geometry {
    public static int work(int n) {
        double[] xs = new double[256];
        double[] ys = new double[256];
        for (int k = 0; k < 256; k++) {
            xs[k] = k * 0.5;
            ys[k] = 100 - k * 0.25;
        }
        double sum = 0;
        for (int i = 0; i < n; i++) {
            int a = i & 255, b = (i * 7 + 3) & 255;
            double dx = xs[a] - xs[b], dy = ys[a] - ys[b];
            sum += ZOR.System.sqrt(dx * dx + dy * dy);
        }
        return (int) sum;
    }
    public static void main(String[] args) {
        work(ZOR.Strings.toInteger(args[0]));
    }
}
"""),
    ("Text", 20000, """public class Text {
    public static int work(int n) {
        int total = 0;
        for (int i = 0; i < n; i++) {
            String s = ZOR.System.concat("id ", ZOR.System.toString(i));
            total += s.length();
        }
        return total;
    }
    public static void main(String[] args) {
        work(ZOR.Strings.toInteger(args[0]));
    }
}
"""),
)

# Times one call of <class>.work(n) in seconds, best of 5 after a warm-up call.
PROGRAM_TIMER = """import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
public class ProgramTimer {
    public static void main(String[] args) throws Exception {
        ThreadMXBean bean = ManagementFactory.getThreadMXBean();
        java.lang.reflect.Method work = Class.forName(args[0]).getMethod("work", int.class);
        int n = Integer.parseInt(args[1]);
        int runs = Integer.parseInt(args[2]);
        work.invoke(null, n);
        for (int r = 0; r < runs; r++) {
            long t = System.nanoTime(), c = bean.getCurrentThreadCpuTime();
            work.invoke(null, n);
            System.out.println((System.nanoTime() - t) + " " + (bean.getCurrentThreadCpuTime() - c));
        }
    }
}
"""

SYSTEM_SHIM = """package ZOR;
public final class System {
    public static String concat(String a, String b) { return a + b; }
    public static String toString(int v) { return Integer.toString(v); }
    public static double sqrt(double v) { return Math.sqrt(v); }
}
"""

STRINGS_SHIM = """package ZOR;
public final class Strings {
    public static int toInteger(String s) { return Integer.parseInt(s); }
}
"""


# The Script tool's benchmark: one tool publishes a point, the other reads it and runs about
# 1,000 instructions (100 turns of a 10-instruction loop) before it writes its own result.
SOURCE = """import ZOR.Sensor;
public class Source {
    static Sensor Src;
    public static void inspect() { Src.Point$X = 12.5; }
}
"""

READER = """import ZOR.Sensor;
public class Reader {
    static Sensor Src;
    static Sensor Me;
    public static void inspect() {
        double x = Src.Point$X;
        int acc = 0;
        for (int i = 0; i < 100; i++) {
            acc = acc + (i ^ 5);
        }
        Me.Distance = x + acc;
    }
}
"""


def large_source(statements=1000):
    body = "\n".join("        x = x * %d + i - (x >> %d);" % (k % 97 + 3, k % 7 + 1) for k in range(statements))
    return ("public class Large {\n    public static void main(String[] args) {\n        int x = 1, i = 2;\n%s\n    }\n}\n"
            % body)


def main():
    work = tempfile.mkdtemp(prefix="bench_script_")
    sources = (("Loop", LOOP), ("Large", large_source()), ("Source", SOURCE), ("Reader", READER))
    for name, text in sources + tuple((name, text) for name, _, text in PROGRAMS):
        path = os.path.join(work, name + ".java")
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["/usr/bin/python3", SCRIPTC, path, "-o", os.path.join(work, name + ".camera.class")], check=True)
    env = dict(os.environ, SCRIPT_BENCH_LOOP=os.path.join(work, "Loop.camera.class"),
               SCRIPT_BENCH_LARGE=os.path.join(work, "Large.camera.class"),
               SCRIPT_BENCH_PROGRAMS=";".join("%s:%s:%d" % (name, os.path.join(work, name + ".camera.class"), n)
                                              for name, n, _ in PROGRAMS))
    # A minimum time this short makes each repetition one iteration: one timed call of the loop.
    out = subprocess.run([os.path.join(BUILD, "bench", "bench_script_vm"), "--benchmark_format=json",
                          "--benchmark_filter=BM_ScriptLoop", "--benchmark_min_time=0.000001",
                          "--benchmark_repetitions=%d" % RUNS, "--benchmark_report_aggregates_only=false"],
                         env=env, check=True, capture_output=True, text=True).stdout
    loops = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    if len(loops) != RUNS or any(b["iterations"] != 1 for b in loops):
        raise RuntimeError("bench_script_vm ran %r iterations, expected %d runs of one" % (
            [b["iterations"] for b in loops], RUNS))
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    vm_wall = statistics.median(b["real_time"] * scale[b["time_unit"]] for b in loops)
    vm_seconds = statistics.median(b["cpu_time"] * scale[b["time_unit"]] for b in loops)
    vm = N / vm_seconds
    out = subprocess.run([os.path.join(BUILD, "bench", "bench_script_vm"), "--benchmark_format=json",
                          "--benchmark_filter=BM_TransferParseAndPrepare", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True).stdout
    prep = {b["name"]: b for b in json.loads(out)["benchmarks"]}["BM_TransferParseAndPrepare_median"]
    out = subprocess.run([os.path.join(BUILD, "bench", "bench_script_vm"), "--benchmark_format=json",
                          "--benchmark_filter=BM_ScriptProgram", "--benchmark_min_time=0.000001",
                          "--benchmark_repetitions=%d" % RUNS, "--benchmark_report_aggregates_only=false"],
                         env=env, check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    vm_programs = {}
    for name, _, _ in PROGRAMS:
        mine = [b for b in runs if b["name"] == "BM_ScriptProgram/" + name]
        vm_programs[name] = (statistics.median(b["cpu_time"] * scale[b["time_unit"]] for b in mine),
                             statistics.median(b["real_time"] * scale[b["time_unit"]] for b in mine))

    jdir = os.path.join(work, "jvm")
    os.makedirs(os.path.join(work, "shim", "ZOR"))
    with open(os.path.join(work, "shim", "ZOR", "Strings.java"), "w") as f:
        f.write(STRINGS_SHIM)
    with open(os.path.join(work, "shim", "ZOR", "System.java"), "w") as f:
        f.write(SYSTEM_SHIM)
    for name, text in (("Timer", TIMER), ("ProgramTimer", PROGRAM_TIMER)):
        with open(os.path.join(work, name + ".java"), "w") as f:
            f.write(text)
    subprocess.run(["javac", "--release", "8", "-nowarn", "-sourcepath", os.path.join(work, "shim"), "-d", jdir,
                    os.path.join(work, "Loop.java"), os.path.join(work, "Timer.java"),
                    os.path.join(work, "ProgramTimer.java")] + [os.path.join(work, name + ".java")
                                                               for name, _, _ in PROGRAMS], check=True)

    def java(*flags):
        """CPU and wall seconds of one call of the loop in its thread, the medians of RUNS."""
        r = subprocess.run(["java"] + list(flags) + ["-cp", jdir, "Timer", str(N), str(RUNS)], check=True,
                           capture_output=True, text=True)
        times = [[int(v) * 1e-9 for v in line.split()] for line in r.stdout.splitlines()]
        assert len(times) == RUNS, r.stdout
        return statistics.median(t[1] for t in times), statistics.median(t[0] for t in times)

    (xint, xint_wall), (jit, jit_wall) = java("-Xint"), java()
    print("VM loop iterations per CPU second: %.0f" % vm)
    print("java -Xint loop iterations per CPU second: %.0f" % (N / xint))
    print("java (JIT) loop iterations per CPU second: %.0f" % (N / jit))
    print("VM / java -Xint rate: %.2f" % (xint / vm_seconds))
    how = ("CPU time of the thread running the loop (wall in brackets), median of %d timed calls each, start-up "
           "excluded; ratio = ours/peer CPU time" % RUNS)
    print("TABLE\tscript VM loop of %d iterations, ms\t%.1f (%.1f)\t%.1f (%.1f)\t%.2f\tpeer java -Xint; %s" % (
        N, 1e3 * vm_seconds, 1e3 * vm_wall, 1e3 * xint, 1e3 * xint_wall, vm_seconds / xint, how))
    print("TABLE\tscript VM loop of %d iterations vs JIT (scale only), ms\t%.1f (%.1f)\t%.1f (%.1f)\t%.1f\tpeer java "
          "with JIT, after one untimed call; %s" % (N, 1e3 * vm_seconds, 1e3 * vm_wall, 1e3 * jit, 1e3 * jit_wall,
                                                    vm_seconds / jit, how))
    for name, n, _ in PROGRAMS:
        r = subprocess.run(["java", "-Xint", "-cp", jdir, "ProgramTimer", name, str(n), str(RUNS)], check=True,
                           capture_output=True, text=True)
        times = [[int(v) * 1e-9 for v in line.split()] for line in r.stdout.splitlines()]
        assert len(times) == RUNS, r.stdout
        peer, peer_wall = statistics.median(t[1] for t in times), statistics.median(t[0] for t in times)
        ours, ours_wall = vm_programs[name]
        print("%s(%d): VM %.2f ms, java -Xint %.2f ms CPU, VM / java -Xint rate: %.2f"
              % (name, n, ours * 1e3, peer * 1e3, peer / ours))
        print("TABLE\tscript %s(%d), ms\t%.2f (%.2f)\t%.2f (%.2f)\t%.2f\tpeer java -Xint; %s"
              % (name, n, 1e3 * ours, 1e3 * ours_wall, 1e3 * peer, 1e3 * peer_wall, ours / peer, how))
    print("transfer + Parse + PreProcess of %d instructions: %.0f us" % (prep["instructions"], prep["real_time"]))

    env = dict(os.environ, SCRIPT_BENCH_SOURCE=os.path.join(work, "Source.camera.class"),
               SCRIPT_BENCH_READER=os.path.join(work, "Reader.camera.class"))
    out = subprocess.run([os.path.join(BUILD, "bench", "bench_script_tool"), "--benchmark_format=json",
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True).stdout
    results = {b["name"]: b for b in json.loads(out)["benchmarks"]}
    print("inspections per second, one tool: %.0f" % results["BM_InspectionWithoutScript_median"]["items_per_second"])
    print("inspections per second, with the Script tool reading it: %.0f"
          % results["BM_InspectionWithScript_median"]["items_per_second"])


if __name__ == "__main__":
    main()
