"""The script machine beside OpenJDK on the same loop program (integer arithmetic, array access,
calls), each timing its own loop with start-up excluded: the VM through bench_script_vm (Google
Benchmark), OpenJDK's interpreter (java -Xint) and, for scale, OpenJDK with its JIT. Then the
transfer, parse and preparation time of a class of about 5,000 instructions, and the inspections
per second of a product with and without a Script tool. The programs of PROGRAMS (a sieve,
recursive calls, double arithmetic with a native, strings) are each timed per call of work(n)
beside java -Xint.

    /usr/bin/python3 bench/bench_script.py build/rel

Prints one line per figure."""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "rel"))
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

TIMER = """public class Timer {
    public static void main(String[] args) {
        int n = Integer.parseInt(args[0]);
        Loop.work(n);
        long best = Long.MAX_VALUE;
        for (int r = 0; r < 5; r++) {
            long t = System.nanoTime();
            Loop.work(n);
            best = Math.min(best, System.nanoTime() - t);
        }
        System.out.println(n / (best / 1e9));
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
PROGRAM_TIMER = """public class ProgramTimer {
    public static void main(String[] args) throws Exception {
        java.lang.reflect.Method work = Class.forName(args[0]).getMethod("work", int.class);
        int n = Integer.parseInt(args[1]);
        work.invoke(null, n);
        long best = Long.MAX_VALUE;
        for (int r = 0; r < 5; r++) {
            long t = System.nanoTime();
            work.invoke(null, n);
            best = Math.min(best, System.nanoTime() - t);
        }
        System.out.println(best / 1e9);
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
    out = subprocess.run([os.path.join(BUILD, "bench", "bench_script_vm"), "--benchmark_format=json",
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True).stdout
    results = {b["name"]: b for b in json.loads(out)["benchmarks"]}
    vm = results["BM_ScriptLoop/1000000_median"]["items_per_second"]
    prep = results["BM_TransferParseAndPrepare_median"]
    vm_programs = {name: results["BM_ScriptProgram/%s_median" % name]["real_time"] / 1e3 for name, _, _ in PROGRAMS}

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
        r = subprocess.run(["java"] + list(flags) + ["-cp", jdir, "Timer", str(N)], check=True,
                           capture_output=True, text=True)
        return float(r.stdout.strip())

    xint, jit = java("-Xint"), java()
    print("VM loop iterations per second: %.0f" % vm)
    print("java -Xint loop iterations per second: %.0f" % xint)
    print("java (JIT) loop iterations per second: %.0f" % jit)
    print("VM / java -Xint: %.2f" % (vm / xint))
    print("TABLE\tscript loop (int arithmetic, int array, calls)\t%.1f ns/turn\t%.1f ns/turn\t%.2f\t"
          "bench_script.py: VM median of 3 vs java -Xint best of 5" % (1e9 / vm, 1e9 / xint, xint / vm))
    for name, n, _ in PROGRAMS:
        r = subprocess.run(["java", "-Xint", "-cp", jdir, "ProgramTimer", name, str(n)], check=True,
                           capture_output=True, text=True)
        peer = float(r.stdout.strip())
        print("%s(%d): VM %.2f ms, java -Xint %.2f ms, java -Xint / VM: %.2f"
              % (name, n, vm_programs[name] * 1e3, peer * 1e3, peer / vm_programs[name]))
        print("TABLE\tscript %s(%d)\t%.2f ms\t%.2f ms\t%.2f\tbench_script.py: VM median of 3 vs java -Xint best of 5"
              % (name, n, vm_programs[name] * 1e3, peer * 1e3, vm_programs[name] / peer))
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
