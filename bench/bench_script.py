"""The script machine beside OpenJDK on the same loop program (integer arithmetic, array access,
calls), each timing its own loop with start-up excluded: the VM through bench_script_vm (Google
Benchmark), OpenJDK's interpreter (java -Xint) and, for scale, OpenJDK with its JIT. Then the
transfer, parse and preparation time of a class of about 5,000 instructions, and the inspections
per second of a product with and without a Script tool.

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
    for name, text in (("Loop", LOOP), ("Large", large_source()), ("Source", SOURCE), ("Reader", READER)):
        path = os.path.join(work, name + ".java")
        with open(path, "w") as f:
            f.write(text)
        subprocess.run(["/usr/bin/python3", SCRIPTC, path, "-o", os.path.join(work, name + ".camera.class")], check=True)
    env = dict(os.environ, SCRIPT_BENCH_LOOP=os.path.join(work, "Loop.camera.class"),
               SCRIPT_BENCH_LARGE=os.path.join(work, "Large.camera.class"))
    out = subprocess.run([os.path.join(BUILD, "bench", "bench_script_vm"), "--benchmark_format=json",
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True).stdout
    results = {b["name"]: b for b in json.loads(out)["benchmarks"]}
    vm = results["BM_ScriptLoop/1000000_median"]["items_per_second"]
    prep = results["BM_TransferParseAndPrepare_median"]

    jdir = os.path.join(work, "jvm")
    os.makedirs(os.path.join(work, "shim", "ZOR"))
    with open(os.path.join(work, "shim", "ZOR", "Strings.java"), "w") as f:
        f.write(STRINGS_SHIM)
    with open(os.path.join(work, "Timer.java"), "w") as f:
        f.write(TIMER)
    subprocess.run(["javac", "--release", "8", "-nowarn", "-sourcepath", os.path.join(work, "shim"), "-d", jdir,
                    os.path.join(work, "Loop.java"), os.path.join(work, "Timer.java")], check=True)

    def java(*flags):
        r = subprocess.run(["java"] + list(flags) + ["-cp", jdir, "Timer", str(N)], check=True,
                           capture_output=True, text=True)
        return float(r.stdout.strip())

    xint, jit = java("-Xint"), java()
    print("VM loop iterations per second: %.0f" % vm)
    print("java -Xint loop iterations per second: %.0f" % xint)
    print("java (JIT) loop iterations per second: %.0f" % jit)
    print("VM / java -Xint: %.2f" % (vm / xint))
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
