#!/usr/bin/python3
"""Writes the compile-time stubs of package ZOR from the registry table (script/lib/native_table.cpp)
and the result tables of the tools (the CResultDesc tables of the tool layers and the sensor base).

    python3 make_stubs.py [OUTDIR]     (default: the stubs folder beside this file)

Every member is native; each class of the table gets one stub with the table's signatures, so
javac's descriptors (java.lang.String read as ZOR/String) are exactly the registered ones.
"""
import collections
import glob
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ROW = re.compile(r'\{(\w+),\s*"(LZOR/\w+;)",\s*"([^"]+)",\s*"([^"]+)",\s*(\d),\s*(\d),\s*(\w+)\},')
# A result descriptor's name and type, written as an initialiser or through a macro.
RESULT = re.compile(r'(?:\{|\b[A-Z_]+\()"([^"]+)",\s*"(\[?(?:[IJSZBCFD]|LZOR/String;))",\s*-?\d+')
PRIMITIVES = {"I": "int", "J": "long", "S": "short", "Z": "boolean", "B": "byte", "C": "char", "F": "float",
              "D": "double", "V": "void"}


def table_rows():
    with open(os.path.join(ROOT, "script", "lib", "native_table.cpp")) as f:
        text = f.read()
    return [(m.group(2), m.group(3), m.group(4), int(m.group(6))) for m in ROW.finditer(text)]


def result_names():
    files = [f for layer in ("sensors", "codes", "ocr")
             for f in glob.glob(os.path.join(ROOT, layer, "**", "*.cpp"), recursive=True)
             if os.sep + "tests" + os.sep not in f]
    files += glob.glob(os.path.join(ROOT, "script", "sensor", "*.cpp"))
    files.append(os.path.join(ROOT, "inspection", "sensor", "sensor.cpp"))
    names = collections.OrderedDict()
    for f in sorted(files):
        with open(f) as source:
            text = source.read()
        for m in RESULT.finditer(text):
            # A name may be a scalar in one tool and an array in another: the field and the
            # element accessors are different identifiers, so the stub declares both.
            names.setdefault((m.group(1), m.group(2).startswith("[")), m.group(2))
    return names


def java_type(t):
    dims = len(t) - len(t.lstrip("["))
    base = t[dims:]
    if base in PRIMITIVES:
        name = PRIMITIVES[base]
    elif base == "LZOR/String;":
        name = "java.lang.String"
    else:
        name = base[len("LZOR/"):-1]
    return name + "[]" * dims


def split_params(sig):
    out, i = [], sig.index("(") + 1
    while sig[i] != ")":
        j = i
        while sig[j] == "[":
            j += 1
        j = sig.index(";", j) + 1 if sig[j] == "L" else j + 1
        out.append(sig[i:j])
        i = j
    return out, sig[i + 1:]


def params_text(types):
    return ", ".join("%s a%d" % (java_type(t), k) for k, t in enumerate(types))


def stub(cls, rows, results):
    name = cls[len("LZOR/"):-1]
    static = cls == "LZOR/System;"
    lines = ["// Compile-time stub of the camera's class %s: never uploaded; made by make_stubs.py." % name,
             "package ZOR;", "", "public final class %s {" % name]
    if not any(r[1] == "<new>" for r in rows):
        lines.append("    private %s() {}" % name)
    for _, member, sig, kind in rows:
        if kind == 0 or member == "<new>":
            continue
        if kind == 1:
            lines.append("    public %s%s %s;" % ("static " if static else "", java_type(sig), member))
        elif member == "<init>":
            lines.append("    public %s(%s) {}" % (name, params_text(split_params(sig)[0])))
        else:
            params, ret = split_params(sig)
            lines.append("    public %snative %s %s(%s);" % ("static " if static else "", java_type(ret), member,
                                                           params_text(params)))
    if results is not None:
        lines.append("")
        lines.append("    // The tools' results by name, '$' standing for '.'; arrays by element.")
        for (result, _), t in results.items():
            ident = result.replace(".", "$")
            if t.startswith("["):
                lines.append("    public native %s %s$get(int i);" % (java_type(t[1:]), ident))
                lines.append("    public native void %s$set(int i, %s v);" % (ident, java_type(t[1:])))
            else:
                lines.append("    public %s %s;" % (java_type(t), ident))
    lines.append("}")
    return "\n".join(lines) + "\n"


STRINGS = """// Compile-time stub: conversions of a String, which the converter turns into the camera's String
// methods (ZOR.Strings.toInteger(s) is s.toInteger() on the camera). Never uploaded.
package ZOR;

public final class Strings {
    private Strings() {}
    public static native int toInteger(java.lang.String s);
    public static native float toFloat(java.lang.String s);
    public static native double toDouble(java.lang.String s);
}
"""


def stubs():
    by_class = collections.OrderedDict()
    for row in table_rows():
        by_class.setdefault(row[0], []).append(row)
    results = result_names()
    files = {}
    for cls, rows in by_class.items():
        files[cls[len("LZOR/"):-1] + ".java"] = stub(cls, rows, results if cls == "LZOR/Sensor;" else None)
    files["Strings.java"] = STRINGS
    return files


def main(argv):
    out = argv[0] if argv else os.path.join(HERE, "stubs", "ZOR")
    os.makedirs(out, exist_ok=True)
    for name, text in stubs().items():
        with open(os.path.join(out, name), "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
