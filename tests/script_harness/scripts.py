"""Compiles a Java script once with javac --release 8, then runs it two ways: converted, in the
script harness (the camera's VM), and unconverted, under OpenJDK's interpreter (java -Xint)
against a small shim of the natives it uses."""
import os
import re
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.environ.get("SCRIPT_HARNESS", "")
SCRIPTC = os.environ.get("SCRIPTC", os.path.join(HERE, "..", "..", "script", "tools", "scriptc.py"))
STUBS = os.path.join(os.path.dirname(os.path.abspath(SCRIPTC)), "stubs")
TESTSTUB = os.path.join(HERE, "teststub")
SHIM = os.path.join(HERE, "shim")


class Script:
    def __init__(self, name, body):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="script_")
        self.source = os.path.join(self.dir, name + ".java")
        with open(self.source, "w", encoding="latin-1") as f:
            f.write(body)
        self.camera_class = os.path.join(self.dir, name + ".camera.class")
        self.jvm_dir = os.path.join(self.dir, "jvm")
        javac_dir = os.path.join(self.dir, "javac")
        os.makedirs(javac_dir)
        self._javac(STUBS + os.pathsep + TESTSTUB, javac_dir)
        subprocess.run(["/usr/bin/python3", SCRIPTC, "--convert", os.path.join(javac_dir, name + ".class"),
                        self.camera_class], check=True, capture_output=True, text=True)

    def _javac(self, sourcepath, out):
        r = subprocess.run(["javac", "--release", "8", "-nowarn", "-encoding", "ISO-8859-1", "-g:source,lines",
                            "-sourcepath", sourcepath, "-d", out, self.source],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError(r.stderr)

    def run_camera(self, *args, deadline=10000, transfer=False, modbus_port=None, transforms=0):
        """(output lines, result, line) of the converted class in the harness."""
        cmd = [HARNESS, "--deadline", str(deadline)] + (["--transfer"] if transfer else [])
        if modbus_port:
            cmd += ["--modbus-port", str(modbus_port)]
        if transforms:
            cmd += ["--transforms", str(transforms)]
        r = subprocess.run(cmd + [self.camera_class] + list(args), capture_output=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(r.stderr.decode("latin-1"))
        lines = r.stdout.decode("latin-1").split("\n")
        assert lines[-1] == "", lines
        result = int(lines[-3].split(": ")[1])
        line = int(lines[-2].split(": ")[1])
        return lines[:-3], result, line

    def run_java(self, *args):
        """The output lines of the same source under OpenJDK's interpreter, floating-point texts
        formatted with the C library's printf forms."""
        if not os.path.isdir(self.jvm_dir):
            os.makedirs(self.jvm_dir)
            self._javac(SHIM, self.jvm_dir)
        r = subprocess.run(["java", "-Xint", "-cp", self.jvm_dir, self.name] + list(args),
                           capture_output=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(r.stderr.decode("latin-1"))
        text = r.stdout.decode("latin-1")
        return re.sub("\x01([FDX])([0-9a-f]+)(?:,(-?\\d+))?\x02", _printf, text).split("\n")[:-1]


def c_format(fmt, value, negative_nan):
    """Python's % formatting is the C library's printf, except that glibc writes a NaN whose sign
    bit is set as "-nan"."""
    if value != value:
        return "-nan" if negative_nan else "nan"
    return fmt % value


def _printf(m):
    kind, bits = m.group(1), int(m.group(2), 16)
    if kind == "F":
        value = struct.unpack("<f", struct.pack("<I", bits))[0]
        return c_format("%.6g", value, bits >> 31)
    value = struct.unpack("<d", struct.pack("<Q", bits))[0]
    if kind == "D":
        return c_format("%.15g", value, bits >> 63)
    n = max(0, int(m.group(3)))
    return c_format("%%.%df" % n, value, bits >> 63)
