"""The converter against OpenJDK: javac compiles the programs, javap lists them, and the camera's
loader (ScriptClassListing) must read the converted files to the same instructions and lines."""
import collections
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)
import make_stubs  # noqa: E402
import scriptc  # noqa: E402

LISTING = os.environ.get("CLASS_LISTING", "")
NEWARRAY = {"boolean": 4, "char": 5, "float": 6, "double": 7, "byte": 8, "short": 9, "int": 10, "long": 11}

PLAIN = r"""
import ZOR.Point;
import ZOR.Window;

public class Plain {
    static int square(int v) {
        return v * v;
    }

    static double mix(float b, int c, double a) {
        return a / b - c % 3 + (c << 2) - (c >>> 1);
    }

    public static void inspect() {
        int total = 0;
        for (int i = 0; i < 300; i += 7) {
            if (i > 100 && i != 150 || i <= -3) {
                total += square(i);
            } else if (total >= 5) {
                total -= i & 0x55 ^ 3;
            }
        }
        long big = 0x1234567890L;
        big = big * 3 + total;
        double d = mix(1.5f, total, 2.5e10);
        short s = (short) 40000;
        byte b = (byte) -200;
        char c = 'x';
        int[] arr = new int[5];
        arr[2] = s + b + c;
        int[][] grid = new int[3][4];
        grid[1][2] = arr.length;
        Point[] points = new Point[2];
        points[0] = new Point(1, 2);
        Window w = new Window(0, 0, 10, 10);
        boolean same = points[0] == null;
        if (!same && w.X2 > points[0].X && d < 1e3 && big >= 7) {
            ZOR.System.MB_WriteInt(1, grid[1][2]);
        }
        float f = 3.25f;
        ZOR.System.QNT_SetOutputFloat((byte) 4, f * 2);
        String text = "hello";
        ZOR.System.AB_RegisterWriteString(0, text);
        ZOR.System.MB_WriteDouble(20, ZOR.System.MB_ReadDouble(30) + 1.0);
        while (total > 1) {
            total /= 2;
        }
    }

    public static void main(String[] args) {
        long count = 7;
        do {
            count--;
        } while (count > 0);
        ZOR.System.MB_ReadLong(2);
    }
}
"""


def read(path):
    with open(path) as f:
        return f.read()


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def javap(class_file):
    """Per method: [(offset, mnemonic, operand text)], and the line table [(pc, line)]."""
    out = run(["javap", "-c", "-l", "-p", class_file]).stdout
    methods, current = {}, None
    for line in out.splitlines():
        m = re.match(r"\s+(?:[\w\[\]<>.,$ ]+ )?([\w<>$]+)\((.*)\);$", line)
        if m and "(" in line and not line.strip().startswith("//"):
            current = {"code": [], "lines": []}
            methods[m.group(1)] = current
            continue
        m = re.match(r"\s+(\d+): (\w+)\s*(.*?)\s*(//.*)?$", line)
        if m and current is not None:
            current["code"].append((int(m.group(1)), m.group(2), m.group(3)))
            continue
        m = re.match(r"\s+line (\d+): (\d+)", line)
        if m and current is not None:
            current["lines"].append((int(m.group(2)), int(m.group(1))))
    return methods


def listing(class_file):
    result = run([LISTING, class_file])
    methods, current, info = {}, None, {"text": result.stdout, "rc": result.returncode}
    for line in result.stdout.splitlines():
        if line.startswith("method "):
            name = line.split()[1]
            current = []
            methods[name[:name.index("(")]] = current
        elif current is not None and re.match(r"\d+ ", line):
            index, src, kind, text = line.split(" ", 3)
            current.append((int(index), int(src), int(kind), text.strip()))
    info["methods"] = methods
    return info


def expected_text(ins, offsets):
    """javap's instruction as the camera's loader writes it."""
    offset, mnemonic, operands = ins
    ops = operands.replace("#", "").replace(",", " ").split()
    if mnemonic in scriptc.OP and (scriptc.OP[mnemonic] in scriptc.BRANCHES or
                                   scriptc.OP[mnemonic] in scriptc.WIDE_BRANCHES):
        ops = [str(offsets[int(ops[0])])]
    elif mnemonic == "newarray":
        ops = [str(NEWARRAY[ops[0]])]
    return mnemonic + " " + " ".join(ops)


def compile_java(directory, name, source):
    path = os.path.join(directory, name + ".java")
    with open(path, "w") as f:
        f.write(source)
    return path


class Converter(unittest.TestCase):
    def setUp(self):
        if not LISTING or not shutil.which("javac"):
            self.skipTest("needs javac and ScriptClassListing")
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def javac(self, name, source):
        path = compile_java(self.dir, name, source)
        out = os.path.join(self.dir, "javac")
        r = run(["javac", "--release", "8", "-nowarn", "-g:source,lines", "-implicit:none", "-sourcepath",
                 scriptc.STUBS, "-d", out, path])
        self.assertEqual(r.returncode, 0, r.stderr)
        return path, os.path.join(out, name + ".class")

    def scriptc(self, *args):
        return run([sys.executable, os.path.join(TOOLS, "scriptc.py")] + list(args))

    def test_loader_lists_what_javap_lists(self):
        _, javac_class = self.javac("Plain", PLAIN)
        converted = os.path.join(self.dir, "Plain.camera")
        self.assertEqual(self.scriptc("--convert", javac_class, converted).returncode, 0)
        ours = listing(converted)
        self.assertEqual(ours["rc"], 0, ours["text"])
        theirs = javap(javac_class)
        self.assertEqual(set(ours["methods"]), {"square", "mix", "inspect", "main"})  # <init> dropped
        for name, code in ours["methods"].items():
            ref = theirs[name]
            offsets = {ins[0]: k for k, ins in enumerate(ref["code"])}
            self.assertEqual(len(code), len(ref["code"]), name)
            for (index, line, _, text), ins in zip(code, ref["code"]):
                want = expected_text(ins, offsets)
                if ins[1] == "pop2" and name == "main":
                    want = "pop "  # the long result of MB_ReadLong is one value here
                self.assertEqual(text, want.strip(), "%s #%d (javap %s)" % (name, index, ins))
                javap_line = ([ln for pc, ln in sorted(ref["lines"]) if pc <= ins[0]] or [0])[-1]
                self.assertEqual(line, javap_line, "%s #%d" % (name, index))

    def test_calls_resolve_to_natives_or_own_methods(self):
        _, javac_class = self.javac("Plain", PLAIN)
        converted = os.path.join(self.dir, "Plain.camera")
        self.scriptc("--convert", javac_class, converted)
        ours = listing(converted)
        self.assertIn("entry inspect 1 main 1", ours["text"])
        natives = 0
        for name, code in ours["methods"].items():
            for index, _, kind, text in code:
                if text.startswith("invokestatic"):
                    self.assertIn(kind, (5, 6), "%s #%d %s" % (name, index, text))
                    natives += kind == 5
        self.assertEqual(natives, 6)  # the Modbus, QNT and EtherNet/IP calls

    def test_camera_form_of_the_rewrites(self):
        source = r"""
import ZOR.Sensor;

public class Tools {
    static Sensor Edge1;
    static Sensor Blob2;

    static long widen(long a, double b, int c, String d) {
        return a + (long) b + c + d.length();
    }

    public static void inspect() {
        double x = Edge1.Point$X;
        double y = Blob2.Positions$Y$get(2);
        Edge1.Positions$X$set(1, x + y);
        int n = ZOR.Strings.toInteger("42") + Edge1.GetNumOutputs();
        widen(n, 2.0, 3, "abc");
        long[] values = new long[2];
        values[0] = values[1] = 4;
    }
}
"""
        path = compile_java(self.dir, "Tools", source)
        out = os.path.join(self.dir, "out.class")
        r = self.scriptc(path, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            data = f.read()
        pool, refs = camera_pool(data)
        self.assertIn(("LZOR/Sensor;", "Edge1", "LZOR/Sensor;"), refs[9])
        self.assertIn(("LZOR/Sensor;", "Blob2", "LZOR/Sensor;"), refs[9])
        self.assertIn(("LZOR/Sensor;", "Point.X", "D"), refs[9])
        self.assertIn(("LZOR/Sensor;", "Positions.Y", "[D"), refs[9])
        self.assertIn(("LZOR/Sensor;", "Positions.X", "[D"), refs[9])
        self.assertIn(("LZOR/String;", "toInteger", "()I"), refs[10])
        self.assertIn(("LTools;", "widen", "(JDILZOR/String;)J"), refs[10])
        self.assertIn("42", [e[1] for e in pool if e[0] == 1])  # the literal, untouched
        self.assertNotIn("java/lang/String", " ".join(str(e[1]) for e in pool if e[0] == 1 and e[1] != "42"))
        self.assertTrue(data.endswith(source.encode()))
        ours = listing(out)
        self.assertEqual(ours["rc"], 0, ours["text"])
        self.assertIn("outputs 1", ours["text"])
        code = {n: [t for _, _, _, t in c] for n, c in ours["methods"].items()}
        # Parameters after a long or double move down to one slot per value.
        self.assertEqual(code["widen"][:8], ["lload_0", "dload_1", "d2l", "ladd", "iload_2", "i2l", "ladd",
                                             "aload_3"])
        inspect = code["inspect"]
        self.assertIn("pop", inspect)          # javac's pop2 of widen's long result
        self.assertIn("dup_x2", inspect)       # javac's dup2_x2 of a long over array and index
        self.assertNotIn("pop2", inspect)
        self.assertNotIn("dup2_x2", inspect)
        self.assertEqual(sum(t.startswith("getfield") for t in inspect), 2)
        self.assertEqual(sum(t.startswith("putfield") for t in inspect), 1)

    def test_refusals_name_the_line(self):
        cases = [
            ("switch", "int a = 1; switch (a) { case 1: a = 2; break; default: a = 3; }", "switch"),
            ("try", "try { ZOR.System.MB_ReadInt(1); } catch (RuntimeException e) { }", "try/catch"),
            ("throw", "throw new RuntimeException();", "throw"),
            ("concat", "String s = \"a\" + ZOR.System.MB_ReadInt(1);", "ZOR.System.concat"),
            ("outside", "double v = Math.sqrt(2.0);", "java.lang.Math.sqrt"),
            ("instanceof", "Object o = null; boolean b = o instanceof String;", "instanceof"),
            ("cast", "Object o = null; String s = (String) o;", "casts"),
            ("monitor", "synchronized (\"x\") { ZOR.System.MB_ReadInt(1); }", "synchronized"),
            ("classlit", "Object c = String.class;", "class literals"),
            ("lambda", "Runnable r = () -> {};", "invokedynamic"),
            ("strmethod", "String t = \"a\".trim();", "String.trim"),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                source = "public class Bad {\n    public static void inspect() {\n        %s\n    }\n}\n" % body
                path = compile_java(self.dir, "Bad", source)
                r = self.scriptc(path)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                if name != "try":
                    self.assertIn("Bad.java:3:", r.stderr)
        members = [
            ("field", "static int count;", "field count"),
            ("instance", "int value() { return 1; }", "instance method value"),
            ("constructor", "Bad(int a) {}", "constructors"),
            ("inner", "static class Inner {}", "one class"),
        ]
        for name, member, message in members:
            with self.subTest(name):
                source = "public class Bad {\n    %s\n    public static void inspect() {}\n}\n" % member
                r = self.scriptc(compile_java(self.dir, "Bad", source))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
        r = self.scriptc(compile_java(self.dir, "Bad", "public interface Bad { }\n"))
        self.assertIn("interfaces", r.stderr)

    def test_command_line_writes_beside_the_source(self):
        path = compile_java(self.dir, "Small", "public class Small {\n public static void inspect() {}\n}\n")
        r = self.scriptc(path)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(listing(os.path.join(self.dir, "Small.class"))["rc"], 0)
        self.assertEqual(self.scriptc("nonsense").returncode, 2)
        r = self.scriptc(compile_java(self.dir, "Broken", "public class Broken { int }\n"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("Broken.java", r.stderr)

    def test_named_attributes_follow_the_source_text(self):
        path = compile_java(self.dir, "Tagged", "public class Tagged {\n public static void inspect() {}\n}\n")
        r = self.scriptc("--attr", "Version=1.2", "--attr", "Mode=a=b", path)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.dir, "Tagged.class"), "rb") as f:
            data = f.read()
        pool, _ = camera_pool(data)
        index = {e[1]: k for k, e in enumerate(pool) if e[0] == 1}
        self.assertTrue(data.endswith(struct.pack(">HI", index["Version"], 3) + b"1.2" +
                                      struct.pack(">HI", index["Mode"], 3) + b"a=b"))
        self.assertEqual(listing(os.path.join(self.dir, "Tagged.class"))["rc"], 0)
        self.assertEqual(self.scriptc("--attr", "ZOR.SourceText=x", path).returncode, 2)


def camera_pool(data):
    """The camera form's pool (one entry per index) and its member references by tag."""
    pos = 10
    count = struct.unpack(">H", data[8:10])[0]
    pool = []
    for _ in range(count):
        tag = data[pos]
        pos += 1
        if tag == 1:
            n = struct.unpack(">H", data[pos:pos + 2])[0]
            pool.append((1, data[pos + 2:pos + 2 + n].decode("latin-1")))
            pos += 2 + n
        elif tag in (3, 4):
            pool.append((tag, data[pos:pos + 4]))
            pos += 4
        elif tag in (5, 6):
            pool.append((tag, data[pos:pos + 8]))
            pos += 8
        elif tag in (7, 8):
            pool.append((tag, struct.unpack(">H", data[pos:pos + 2])[0]))
            pos += 2
        else:
            pool.append((tag,) + struct.unpack(">HH", data[pos:pos + 4]))
            pos += 4
    refs = {9: [], 10: []}
    for e in pool:
        if e[0] in refs:
            cls = pool[pool[e[1]][1]][1]
            nat = pool[e[2]]
            refs[e[0]].append((cls, pool[nat[1]][1], pool[nat[2]][1]))
    return pool, refs


class Stubs(unittest.TestCase):
    def test_stubs_are_current(self):
        with tempfile.TemporaryDirectory() as d:
            make_stubs.main([d])
            committed = os.path.join(TOOLS, "stubs", "ZOR")
            self.assertEqual(sorted(os.listdir(d)), sorted(os.listdir(committed)))
            for name in os.listdir(d):
                self.assertEqual(read(os.path.join(d, name)), read(os.path.join(committed, name)),
                                 "%s is out of date: run python3 script/tools/make_stubs.py" % name)

    def test_javac_gives_the_registered_signatures(self):
        if not shutil.which("javac"):
            self.skipTest("needs javac")
        rows = make_stubs.table_rows()
        with tempfile.TemporaryDirectory() as d:
            stubs = os.path.join(TOOLS, "stubs", "ZOR")
            r = run(["javac", "--release", "8", "-d", d] + [os.path.join(stubs, f) for f in os.listdir(stubs)])
            self.assertEqual(r.returncode, 0, r.stderr)
            for cls in sorted({row[0] for row in rows}):
                name = cls[len("LZOR/"):-1]
                out = run(["javap", "-s", "-p", os.path.join(d, "ZOR", name + ".class")]).stdout
                members, last = set(), None
                for line in out.splitlines():
                    m = re.match(r"\s+descriptor: (.*)", line)
                    if m:
                        members.add((last, scriptc.rename(m.group(1))))
                    else:
                        m = re.search(r"([\w$<>]+)(\(|;)", line)
                        last = m.group(1) if m else None
                        if last == name and "(" in line:
                            last = "<init>"
                want = {(member, sig) for c, member, sig, kind in rows if c == cls and kind != 0 and member != "<new>"}
                got = {(n, s) for n, s in members if "$" not in (n or "")}
                if cls == "LZOR/Sensor;":
                    got = {(n, s) for n, s in got if (n, s) in want or "(" in s}
                got.discard(("<init>", "()V")) if ("<init>", "()V") not in want else None
                self.assertEqual(got, want, cls)

    def test_sensor_stub_names_every_published_result(self):
        names = os.environ.get("RESULT_NAMES", "")
        if not names:
            self.skipTest("needs ScriptResultNames")
        stub = read(os.path.join(TOOLS, "stubs", "ZOR", "Sensor.java"))
        readable = re.compile(r"^\[?([IJSZBCFD]|LZOR/String;)$")
        tools = 0
        kinds = collections.OrderedDict()  # a name two tools publish with different types
        for line in run([names]).stdout.splitlines():
            if line.startswith("tool "):
                tools += 1
                continue
            name, kind = line.split(" ", 1)
            if readable.match(kind):
                kinds.setdefault(name, []).append(kind)
        for name, published in kinds.items():
            ident = name.replace(".", "$")
            declared = []
            for kind in published:
                java = make_stubs.java_type(kind.lstrip("["))
                if kind.startswith("["):
                    declared.append("public native %s %s$get(int i);" % (java, ident))
                else:
                    declared.append("public %s %s;" % (java, ident))
            # javac needs one type per name: the stub declares one the tools publish.
            self.assertTrue(any(d in stub for d in declared), (name, published))
        self.assertGreater(tools, 10)


if __name__ == "__main__":
    unittest.main()
