"""Java programs compiled once with javac run in the camera's VM and under OpenJDK's interpreter:
where the semantics agree the outputs must be equal; where the camera differs from Java, the
expected value is the camera's own."""
import os
import unittest

from scripts import Script

PRELUDE = """
    static void p(String s) { ZOR.Test.out(s); }
    static void show(String label, int v) { p(ZOR.System.concat(label, ZOR.System.toString(v))); }
    static void show(String label, long v) { p(ZOR.System.concat(label, ZOR.System.toString(v))); }
    static void show(String label, float v) { p(ZOR.System.concat(label, ZOR.System.toString(v))); }
    static void show(String label, double v) { p(ZOR.System.concat(label, ZOR.System.toString(v))); }
    static void show(String label, boolean v) { p(ZOR.System.concat(label, ZOR.System.toString(v))); }
"""


def program(name, body):
    return "public class %s {\n%s\n%s\n}\n" % (name, PRELUDE, body)


# Each program's values come from args.length where javac would otherwise fold them away.
AGREEING = {
    "IntArith": """
    public static void main(String[] args) {
        int zero = args.length;
        int max = 2147483647 + zero, min = -2147483648 + zero;
        show("max+1 ", max + 1);
        show("min-1 ", min - 1);
        show("mul ", (123456789 + zero) * 987654321);
        show("neg min ", -min);
        int[] as = {7, -7, 7, -7, 0, min, min, 13, max};
        int[] bs = {2, 2, -2, -2, 5, -1, 1, 3, -1};
        for (int i = 0; i < as.length; i++) {
            show("div ", as[i] / bs[i]);
            show("rem ", as[i] % bs[i]);
        }
        int[] shifts = {0, 1, 31, 32, 33, -1, 65};
        for (int i = 0; i < shifts.length; i++) {
            int s = shifts[i];
            show("shl ", (-5 + zero) << s);
            show("shr ", (-5 + zero) >> s);
            show("ushr ", (-5 + zero) >>> s);
            show("lshl ", (-5L + zero) << s);
            show("lshr ", (-5L + zero) >> s);
            show("lushr ", (-5L + zero) >>> s);
        }
        show("and ", (0xF0F0 + zero) & 0x0FF0);
        show("or ", (0xF000 + zero) | 0x000F);
        show("xor ", (-1 + zero) ^ 0x55);
        int x = 7 + zero;
        x += 100000; x *= 100000; x -= 3; x++; x--; x += -128; x += 127;
        show("compound ", x);
        long lmax = 9223372036854775807L + zero, lmin = -9223372036854775808L + zero;
        show("lmax+1 ", lmax + 1);
        show("lmin/-1 ", lmin / -1);
        show("lmin%-1 ", lmin % -1);
        show("ldiv ", (-7000000000L + zero) / 3);
        show("lrem ", (-7000000000L + zero) % 3);
        show("lmul ", (3037000500L + zero) * 3037000500L);
        show("land ", (0x123456789ABCDEFL + zero) & 0xFF00FF00FF00L);
        show("lor ", (0x1000000000L + zero) | 1);
        show("lxor ", (-1L + zero) ^ 0x5555555555L);
        show("lneg ", -lmin);
        long[] cmp = {lmin, -1, 0, 1, lmax};
        for (int i = 0; i < cmp.length; i++)
            for (int j = 0; j < cmp.length; j++)
                show("lcmp ", cmp[i] < cmp[j] ? -1 : cmp[i] == cmp[j] ? 0 : 1);
        show("i2l ", (long) min);
        show("l2i ", (int) (0x1234567890L + zero));
        show("i2s ", (short) (40000 + zero));
        show("i2c ", (int) (char) (-1 + zero));
    }
""",
    "FloatArith": """
    public static void main(String[] args) {
        int zero = args.length;
        double a = 0.1 + zero, b = 0.2 + zero;
        show("add ", a + b);
        show("sub ", a - b);
        show("mul ", a * b);
        show("div ", a / b);
        show("rem ", (7.5 + zero) % 2.0);
        show("rem neg ", (-7.5 + zero) % 2.0);
        show("frem ", (7.5f + zero) % 2.0f);
        double big = 1e308 + zero;
        double inf = big * 10, ninf = -big * 10;
        show("inf ", inf);
        show("ninf ", ninf);
        show("tiny ", 4.9e-324 + zero);
        show("huge ", 1e20 + zero);
        show("negzero ", -0.0 * (1 + zero));
        show("half ", 0.5 + zero);
        show("third ", (1.0f + zero) / 3);
        show("fsum ", (0.1f + zero) + 0.2f);
        show("fmax ", 3.4028235e38f + zero);
        double nan = ZOR.System.sqrt(-1.0 - zero);
        float fnan = (float) nan;
        show("nan<1 ", nan < 1); show("nan>1 ", nan > 1); show("nan==nan ", nan == nan);
        show("nan!=nan ", nan != nan); show("nan<=1 ", nan <= 1); show("nan>=1 ", nan >= 1);
        show("fnan<1 ", fnan < 1); show("fnan>1 ", fnan > 1); show("fnan==fnan ", fnan == fnan);
        show("inf>big ", inf > big); show("ninf<-big ", ninf < -big); show("inf==inf ", inf == inf);
        show("0==-0 ", 0.0 == -0.0 * (1 + zero));
        show("d2i ", (int) (3.99 + zero)); show("d2i neg ", (int) (-3.99 + zero));
        show("d2l ", (long) (-2.5e15 + zero)); show("f2i ", (int) (-7.9f + zero));
        show("f2l ", (long) (1.5e10f + zero));
        show("d2f ", (float) (0.1 + zero));
        show("f2d ", (double) (0.1f + zero));
        show("i2f ", (float) (16777217 + zero));
        show("i2d ", (double) (2147483647 + zero));
        show("l2f ", (float) (9223372036854775807L + zero));
        show("l2d ", (double) (9007199254740993L + zero));
        show("fneg ", -(1.5f + zero)); show("dneg ", -(2.5 + zero));
        show("pow ", ZOR.System.pow(2.0 + zero, 0.5));
        show("atan2 ", ZOR.System.atan2(1.0 + zero, 0.0));
        show("abs ", ZOR.System.abs(-2147483647 - 1 + zero));
        show("dabs ", ZOR.System.abs(-0.0 - zero));
        for (int n = 0; n < 4; n++)
            p(ZOR.System.DoubleToString(3.14159 + zero, n));
    }
""",
    "Arrays": """
    static int sum(int[] a) { int s = 0; for (int i = 0; i < a.length; i++) s += a[i]; return s; }
    static void fill(long[] a, long v) { for (int i = 0; i < a.length; i++) a[i] = v * i; }
    public static void main(String[] args) {
        int zero = args.length;
        int[] ints = new int[5 + zero];
        for (int i = 0; i < ints.length; i++) ints[i] = i * i - 3;
        show("ints ", sum(ints));
        long[] longs = new long[4];
        fill(longs, 3000000000L + zero);
        show("longs ", longs[3]);
        float[] floats = {1.5f, -2.25f};
        show("floats ", floats[0] + floats[1]);
        double[] doubles = new double[3];
        doubles[1] = 1e-300 + zero; doubles[2] = doubles[1] * 1e-300;
        show("doubles ", doubles[0]); show("doubles ", doubles[1]); show("doubles ", doubles[2]);
        byte[] bytes = new byte[3];
        bytes[0] = 100; bytes[1] = (byte) (27 + zero);
        show("bytes ", bytes[0] + bytes[1] + bytes[2]);
        boolean[] flags = new boolean[2];
        flags[1] = zero == 0;
        show("flags ", flags[0]); show("flags ", flags[1]);
        char[] chars = {'A', 'z', (char) 65535};
        show("chars ", (int) chars[0] + chars[1]); show("chars ", (int) chars[2]);
        short[] shorts = {-32768, 32767};
        show("shorts ", shorts[0]); show("shorts ", shorts[1]);
        String[] texts = new String[3];
        texts[0] = "one"; texts[2] = ZOR.System.concat(texts[0], "two");
        p(texts[2]); show("null ", texts[1] == null);
        int[][] grid = new int[3][4 + zero];
        for (int i = 0; i < 3; i++) for (int j = 0; j < 4; j++) grid[i][j] = i * 10 + j;
        show("grid ", grid[2][3]); show("grid ", grid.length); show("grid ", grid[1].length);
        double[][][] cube = new double[2][3][2];
        cube[1][2][1] = 7.25;
        show("cube ", cube[1][2][1] + cube[0][0][0]); show("cube ", cube[1][2].length);
        int[][] ragged = new int[2][];
        show("ragged ", ragged[0] == null);
        ragged[1] = new int[7];
        show("ragged ", ragged[1].length);
        show("empty ", new int[zero].length);
        int[] alias = ints;
        alias[0] = 99;
        show("alias ", ints[0]);
    }
""",
    "Calls": """
    static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
    static long fact(long n) { return n <= 1 ? 1 : n * fact(n - 1); }
    static int ack(int m, int n) {
        if (m == 0) return n + 1;
        if (n == 0) return ack(m - 1, 1);
        return ack(m - 1, ack(m, n - 1));
    }
    static double mix(long a, double b, int c, long d, float e) { return a * b + c - d + e; }
    static long wide(double x, long y) { return (long) x + y; }
    static String label(int n) { return ZOR.System.concat("n=", ZOR.System.toString(n)); }
    static float half(float f) { return f / 2; }
    static int[] make(int n) { int[] a = new int[n]; a[n - 1] = n; return a; }
    public static void main(String[] args) {
        int zero = args.length;
        show("fib ", fib(20 + zero));
        show("fact ", fact(20 + zero));
        show("ack ", ack(2, 3 + zero));
        show("mix ", mix(3000000000L + zero, 0.5, -7, 1000000000000L, 0.25f));
        show("wide ", wide(mix(1, 2.0, 3, 4, 5.0f), 9223372036854775000L + zero));
        p(label(-42 + zero));
        show("half ", half(3.0f + zero));
        show("make ", make(5 + zero)[4]);
        show("args ", args.length);
        for (int i = 0; i < args.length; i++)
            p(args[i]);
    }
""",
    "Strings": """
    public static void main(String[] args) {
        int zero = args.length;
        String s = "hello";
        String t = ZOR.System.concat(s, ZOR.System.concat(", ", "world"));
        p(t);
        show("len ", t.length());
        show("char ", (int) t.charAt(4 + zero));
        show("index ", t.indexOf("world")); show("index ", t.indexOf("xyz")); show("index ", t.indexOf(""));
        show("cmp ", s.compareTo("hello") == 0); show("cmp ", s.compareTo("help") < 0);
        show("cmp ", "".compareTo(s) < 0); show("cmp ", s.compareTo("hell") > 0);
        show("lmin ", -9223372036854775807L - 1 + zero);
        show("neg ", -123 + zero);
        show("true ", zero == 0); show("false ", zero != 0);
        p(ZOR.System.toString((char) ('A' + zero)));
        p(ZOR.System.toString((short) (-300 + zero)));
    }
""",
}


class AgreeWithOpenJDK(unittest.TestCase):
    def test_programs(self):
        for name, body in AGREEING.items():
            with self.subTest(program=name):
                script = Script(name, program(name, body))
                args = ("alpha", "beta gamma", "") if name == "Calls" else ()
                lines, result, _ = script.run_camera(*args)
                self.assertEqual(result, 1)
                expected = script.run_java(*args)
                self.assertGreater(len(expected), 5)
                self.assertEqual(lines, expected)

    def test_transfer_records_load_the_same_program(self):
        script = Script("Calls", program("Calls", AGREEING["Calls"]))
        self.assertEqual(script.run_camera("x", transfer=True), script.run_camera("x"))


def line_of(source, marker):
    return next(i + 1 for i, text in enumerate(source.split("\n")) if marker in text)


# Where the camera's VM differs from Java: its own values.
DIFFERING = [
    ("i2b zero-extends", "int k = args.length - 1; show(\"\", (byte) k);", "255"),
    ("byte elements read 0..255", "byte[] b = new byte[1]; b[0] = (byte) (args.length - 1); show(\"\", b[0]);",
     "255"),
    ("d2i of NaN", "show(\"\", (int) ZOR.System.sqrt(-1.0 - args.length));", "-2147483648"),
    ("d2i above the range", "show(\"\", (int) (1e10 + args.length));", "-2147483648"),
    ("d2l above the range", "show(\"\", (long) (1e19 + args.length));", "-9223372036854775808"),
    ("f2i above the range", "show(\"\", (int) (3e9f + args.length));", "-2147483648"),
    ("f2l of NaN", "show(\"\", (long) (float) ZOR.System.sqrt(-1.0 - args.length));", "-9223372036854775808"),
    ("charAt sign-extends", "byte[] b = new byte[1]; b[0] = (byte) 0xE9; show(\"\", (int) new String(b).charAt(0));",
     "65513"),
    ("substring's end is inclusive", "p(\"abcd\".substring(1, 2 + args.length));", "bc"),
    ("each string constant is a new object", "String a = \"x\"; String b = \"x\"; show(\"\", a == b);", "false"),
    ("toInteger reads like atoi", "show(\"\", ZOR.Strings.toInteger(\"  -42abc\")); ", "-42"),
    ("toDouble of letters is 0", "show(\"\", ZOR.Strings.toDouble(\"abc\"));", "0"),
    ("getBytes stops nowhere, init stops at a zero byte",
     "byte[] b = new byte[4]; b[0] = 97; b[1] = 98; b[3] = 99; show(\"\", new String(b).getBytes().length);", "2"),
]

FAILING = [
    ("idiv by zero", "int z = args.length; show(\"\", 5 / z); // FAIL", -20),
    ("lrem by zero", "long z = args.length; show(\"\", 5L % z); // FAIL", -20),
    ("fdiv by negative zero", "float z = -0.0f * (1 + args.length); show(\"\", 1.0f / z); // FAIL", -20),
    ("drem by zero", "double z = args.length; show(\"\", 1.0 % z); // FAIL", -20),
    ("index past the end", "int[] a = new int[2]; show(\"\", a[2 + args.length]); // FAIL", -22),
    ("negative index", "int[] a = new int[2]; a[args.length - 1] = 1; // FAIL", -22),
    ("null array", "int[] a = null; if (args.length == 0) show(\"\", a.length); // FAIL", -21),
    ("null element store", "String[] a = null; if (args.length == 0) a[0] = \"x\"; // FAIL", -21),
    ("negative array size", "int[] a = new int[args.length - 1]; // FAIL", -24),
    ("substring past the end", "p(\"abcd\".substring(0, 4 + args.length)); // FAIL", -22),
    ("charAt past the end", "show(\"\", (int) \"ab\".charAt(2 + args.length)); // FAIL", -22),
    ("endless loop", "int i = 0; while (args.length == 0) { i++; } // FAIL", -14),
    ("a text doubled without end", "String s = \"ab\"; while (true) s = ZOR.System.concat(s, s); // FAIL", -25),
]

# A recursion without end runs out of frames (the frame depth is bounded), not out of memory.
RECURSION = """
    static int down(int n) {
        return down(n + 1) + 1; // FAIL
    }
    public static void main(String[] args) {
        show("", down(args.length));
    }
"""


class CameraSemantics(unittest.TestCase):
    def test_values_that_differ_from_java(self):
        for label, statement, expected in DIFFERING:
            with self.subTest(label):
                body = "public static void main(String[] args) { %s }" % statement
                lines, result, _ = Script("Differ", program("Differ", body)).run_camera()
                self.assertEqual((lines, result), ([expected], 1))

    def test_failures_end_the_run_at_their_line(self):
        for label, statement, code in FAILING:
            with self.subTest(label):
                body = "public static void main(String[] args) {\n        %s\n    }" % statement
                source = program("Fails", body)
                # Only the endless loop waits for its deadline; the others must fail on their own
                # however slowly a loaded sanitizer build runs them.
                deadline = 50 if code == -14 else 20000
                lines, result, line = Script("Fails", source).run_camera(deadline=deadline)
                self.assertEqual(result, code)
                self.assertEqual(line, line_of(source, "// FAIL"))
                self.assertEqual(lines, [])

    def test_endless_recursion_ends_without_memory(self):
        source = program("Deep", RECURSION)
        lines, result, line = Script("Deep", source).run_camera()
        self.assertEqual((lines, result, line), ([], -25, line_of(source, "// FAIL")))


if __name__ == "__main__":
    unittest.main()
