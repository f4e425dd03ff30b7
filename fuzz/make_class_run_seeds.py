#!/usr/bin/python3
"""Writes the seeds of fuzz_class_run that reach the script machine's class library: for every native
of the compile-time stubs (script/tools/stubs/ZOR, made from the registry table) one script that calls
it (and one per constructor and field), and for every class one script that calls all of its natives
in a row, so that a call finds what the ones before it made (a file written, then read). A script ends at its first failing call, hence
the single-call ones.

    python3 fuzz/make_class_run_seeds.py [OUTDIR]     (default: fuzz/corpus/class_run)

Sources are compiled by javac --release 8 against the stubs and converted by script/tools/scriptc.py,
as the script tests do. Seeds are named native-<Class>-<member>-<n>.class.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOOLS = os.path.join(ROOT, "script", "tools")
STUBS = os.path.join(TOOLS, "stubs")
sys.path.insert(0, TOOLS)
import scriptc  # noqa: E402

METHOD = re.compile(r"public (static )?native ([\w.\[\]]+) (\w+)\(([^)]*)\);")
CTOR = re.compile(r"public (\w+)\(([^)]*)\) \{\}")
FIELD = re.compile(r"public (static )?([\w.\[\]]+) (\w+);")

# A value of every class the natives take or are called on; classes without a public constructor
# come from the natives that hand them out (null when the program has none, which is a case too).
OBJECTS = {
    "Attribute": 'new Attribute("Exposure", "100")',
    "Date": "new Date(86400000L)",
    "File": 'new File("/seed.txt")',
    "FileInputStream": 'new FileInputStream("/seed.txt")',
    "FileOutputStream": 'new FileOutputStream("/seed.txt")',
    "Flash": "new Flash()",
    "GregorianCalendar": "new GregorianCalendar(2024, 2, 29, 12, 30, 15)",
    "Calendar": "null",
    "Image": "new Image()",
    "Line": "new Line(2, 3, 40, 30)",
    "MBTransfer": "new MBTransfer()",
    "Point": "new Point(5, 7)",
    "Socket": "new Socket()",
    "String": "new ZOR.String(new byte[] {49, 50, 46, 53})",
    "Window": "new Window(4, 4, 60, 40)",
    "Product": "ZOR.System.GetFirstProduct()",
    "Sensor": "ZOR.System.GetSensorById((short) 1)",
    "Transform": "ZOR.System.GetTransformByIndex(0)",
}
SCALARS = {
    "int": "3", "short": "(short) 3", "byte": "(byte) 3", "long": "3L", "char": "'a'", "boolean": "true",
    "float": "1.5f", "double": "1.5", "java.lang.String": '"12.5"',
}


def value(kind):
    if kind in SCALARS:
        return SCALARS[kind]
    if kind.endswith("[][]"):
        return "new %s[4][16]" % kind[:-4]
    if kind.endswith("[]"):
        element = kind[:-2]
        if element in SCALARS:
            return "new %s[16]" % element
        return "new %s[] {%s}" % (element, OBJECTS[element])
    return OBJECTS[kind]


def local(kind):
    return {"String": "ZOR.String", "System": "Object", "Strings": "Object"}.get(kind, kind)


def stubs():
    """(class, [(static, return, name, [arg types])], [fields], [constructor arg types]) of every stub."""
    classes = []
    for path in sorted(glob.glob(os.path.join(STUBS, "ZOR", "*.java"))):
        name = os.path.splitext(os.path.basename(path))[0]
        with open(path) as f:
            text = f.read()
        methods = []
        for m in METHOD.finditer(text):
            args = [a.rsplit(" ", 1)[0] for a in m.group(4).split(", ") if a]
            methods.append((bool(m.group(1)), m.group(2), m.group(3), args))
        fields = [(bool(m.group(1)), m.group(2), m.group(3)) for m in FIELD.finditer(text)]
        ctors = [[a.rsplit(" ", 1)[0] for a in m.group(2).split(", ") if a] for m in CTOR.finditer(text)]
        classes.append((name, methods, fields, ctors))
    return classes


def call(cls, method, receiver):
    static, returns, name, args = method
    target = "ZOR.%s" % cls if static else receiver
    text = "%s.%s(%s)" % (target, name, ", ".join(value(a) for a in args))
    return ("%s r = %s;" % (returns, text)) if returns != "void" else text + ";"


def source(java_name, cls, statements):
    body = "\n".join("        { %s }" % s for s in statements)
    # ZOR.String and ZOR.System keep their package: their simple names are java.lang's.
    imports = "".join("import ZOR.%s;\n" % c for c in sorted(OBJECTS) if c != "String")
    return ("%s\n// Calls the class library's %s.\npublic class %s {\n"
            "    public static void main(java.lang.String[] args) {\n"
            "        %s o = %s;\n%s\n    }\n}\n") % (imports, cls, java_name, local(cls), OBJECTS.get(cls, "null"), body)


def scripts():
    """(seed name, Java class name, source) of every seed."""
    made = []
    for cls, methods, fields, ctors in stubs():
        if cls not in OBJECTS and cls not in ("System", "Strings"):
            raise SystemExit("no value for class %s: add it to OBJECTS" % cls)
        every = []
        for n, method in enumerate(methods):
            statement = call(cls, method, "o")
            every.append(statement)
            made.append(("native-%s-%s-%d" % (cls, method[2], n), "S%s%d" % (cls, n), source("S%s%d" % (cls, n), cls, [statement])))
        for n, args in enumerate(ctors):
            statement = "%s c = new %s(%s);" % (local(cls), local(cls), ", ".join(value(a) for a in args))
            made.append(("native-%s-new-%d" % (cls, n), "N%s%d" % (cls, n), source("N%s%d" % (cls, n), cls, [statement])))
        for n, (static, kind, name) in enumerate(fields):
            target = "ZOR.%s" % cls if static else "o"
            statement = "%s v = %s.%s; %s.%s = v;" % (kind, target, name, target, name)
            every.append(statement)
            made.append(("native-%s-%s" % (cls, name), "F%s%d" % (cls, n), source("F%s%d" % (cls, n), cls, [statement])))
        if every:
            made.append(("native-%s-all" % cls, "A%s" % cls, source("A%s" % cls, cls, every)))
    return made


def main(argv):
    out = argv[0] if argv else os.path.join(HERE, "corpus", "class_run")
    os.makedirs(out, exist_ok=True)
    made = scripts()
    with tempfile.TemporaryDirectory() as work:
        paths = []
        for _, java_name, text in made:
            path = os.path.join(work, java_name + ".java")
            with open(path, "w") as f:
                f.write(text)
            paths.append(path)
        # One javac for all: a start per script would take minutes.
        javac = subprocess.run(["javac", "--release", "8", "-nowarn", "-encoding", "ISO-8859-1", "-g:source,lines",
                                "-implicit:none", "-sourcepath", STUBS, "-d", work] + paths,
                               capture_output=True, text=True)
        if javac.returncode != 0:
            raise SystemExit(javac.stderr)
        for (seed, java_name, text), path in zip(made, paths):
            with open(os.path.join(work, java_name + ".class"), "rb") as f:
                data = f.read()
            with open(os.path.join(out, seed + ".class"), "wb") as f:
                # Without the source text: the seeds stay small, and other seeds carry one.
                f.write(scriptc.convert(data, "", os.path.basename(path)))
    print("%d seeds in %s" % (len(made), out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
