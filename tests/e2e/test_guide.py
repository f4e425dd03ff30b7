"""Every recipe of docs/guide.md, run as written against one emulator in the guide's order: the
guide's own terminal client (its terminal.py block) takes each terminal block's requests and its
answers must match the block's '<' lines; each console block's commands run in bash in a scratch
folder (where build/release and script/ lead into this tree, as from the repository's root) and
print what the block shows. Nothing of the guide is copied here, so the guide cannot drift."""
import ast
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import unittest

from emulator_harness import BUILD, ROOT, SharedEmulator, SequenceHome

GUIDE = os.path.join(ROOT, "docs", "guide.md")
# A command or a terminal block waits on the emulator, which under the sanitizers on a loaded
# machine answers slowly; these bound a hang, not the expected time.
COMMAND_WITHIN = 240
# The commands find Debian's programs first, as on the Debian machine the README asks for (python3
# with Debian's python3-* packages, not another interpreter earlier on this PATH).
DEBIAN = dict(os.environ, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))


def sections():
    """[(title, [(kind, text)])] of the guide's '## ' sections and their fenced blocks."""
    out = []
    with open(GUIDE, encoding="utf-8") as f:
        text = f.read()
    for part in re.split(r"^## ", text, flags=re.M)[1:]:
        title = part.splitlines()[0].strip()
        out.append((title, re.findall(r"^```(\w+)\n(.*?)^```$", part, re.M | re.S)))
    return out


def terminal_client():
    """The guide's terminal.py block."""
    for _, blocks in sections():
        for kind, text in blocks:
            if kind == "python" and text.startswith("# terminal.py"):
                return text
    raise AssertionError("the guide has no terminal.py block")


def items(text):
    """The bytes of an expected answer written in the guide's notation; None for a '..' byte."""
    sizes = {"u8": ">B", "u16": ">H", "u32": ">I", "i16": ">h", "i32": ">i", "f64": ">d"}
    out = []
    for item in re.findall(r"'.'|\"(?:[^\"\\]|\\.)*\"|\S+", text):
        if item == "..":
            out.append(None)
        elif item[0] == "'":
            out.append(ord(item[1]))
        elif item[0] == '"':
            out.extend(ast.literal_eval("b" + item))
        elif ":" in item:
            kind, value = item.split(":")
            out.extend(struct.pack(sizes[kind], float(value) if kind == "f64" else int(value, 0)))
        else:
            out.extend(bytes.fromhex(item))
    return out


def answer_matches(expected, got):
    """Whether a '<' line of the client matches the guide's: the same status and each shown reply
    frame a prefix of the one that came, '..' any byte; for a typed line, the shown text inside
    the answer."""
    if got.startswith(("'", '"')):
        return expected.startswith('"') and ast.literal_eval(expected) in ast.literal_eval(got)
    want, have = expected.split("|"), got.split("|")
    head = re.match(r"\s*(ok|status \d+)(.*)", want[0], re.S)
    if not head or not have[0].strip().startswith(head.group(1)) or len(want) > len(have):
        return False
    want[0], have[0] = head.group(2), have[0].strip()[len(head.group(1)):]
    for w, h in zip(want, have):
        w, h = items(w), items(h)
        if len(w) > len(h) or any(a is not None and a != b for a, b in zip(w, h)):
            return False
    return True


def console_steps(text):
    """[(command, expected output lines)] of a console block; a here-document stays with its command."""
    steps, lines = [], text.splitlines()
    while lines:
        line = lines.pop(0)
        if not line.startswith("$ "):
            assert steps, "output before any command: " + line
            steps[-1][1].append(line)
            continue
        command = line[2:]
        end = re.search(r"<<-?'?(\w+)'?", command)
        while end and lines:
            more = lines.pop(0)
            command += "\n" + more
            if more == end.group(1):
                break
        steps.append((command, []))
    return steps


def output_matches(expected, got):
    """Whether the output shows the expected lines: '...' is any text, a line of '...' any lines."""
    pattern = "".join(r"(?:[^\n]*\n)*?" if line == "..." else
                      r"[^\n]*".join(map(re.escape, line.split("..."))) + r"\n" for line in expected)
    text = "".join(line.rstrip() + "\n" for line in got.splitlines())
    return re.fullmatch(pattern, text) is not None


class GuideHome(SequenceHome):
    """The bundled image sequence, as ./run.sh plays it."""


class GuideRecipes(SharedEmulator, unittest.TestCase):
    home_type = GuideHome

    @classmethod
    def setUpClass(cls):
        # The SNTP client joins its multicast group when it starts, which needs a route for the group:
        # a machine on a network has one, the test's own namespace (loopback alone) gets one here.
        if [name for _, name in socket.if_nameindex()] == ["lo"]:
            subprocess.run(["ip", "route", "replace", "224.0.0.0/4", "dev", "lo"], check=True, timeout=30)
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="morvantis-guide-")
        with open(os.path.join(cls.work, "terminal.py"), "w") as f:
            f.write(terminal_client())
        # The guide's commands run from the repository's root after ./run.sh built build/release.
        os.makedirs(os.path.join(cls.work, "build"))
        os.symlink(os.path.abspath(BUILD), os.path.join(cls.work, "build", "release"))
        os.symlink(os.path.join(ROOT, "script"), os.path.join(cls.work, "script"))
        cls.groups = []

    @classmethod
    def tearDownClass(cls):
        for group in cls.groups:  # what a recipe left running in the background (a log listener)
            try:
                os.killpg(group, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(cls.work, ignore_errors=True)
        super().tearDownClass()

    def run_terminal(self, text):
        requests = [line for line in text.splitlines() if line.startswith(">") or line[:1] in (" ", "\t")]
        expected = [line[1:].strip() for line in text.splitlines() if line.startswith("<")]
        self.assertEqual(len(expected), sum(line.startswith(">") for line in requests), text)
        run = subprocess.run(["/usr/bin/python3", "terminal.py"], input="\n".join(requests) + "\n", cwd=self.work,
                             capture_output=True, text=True, timeout=COMMAND_WITHIN)
        self.assertEqual(run.returncode, 0, run.stderr)
        got = [line[1:].strip() for line in run.stdout.splitlines()]
        self.assertEqual(len(got), len(expected), run.stdout)
        for request, want, have in zip([r for r in requests if r.startswith(">")], expected, got):
            self.assertTrue(answer_matches(want, have), "%s\n  guide:  < %s\n  camera: < %s" % (request, want, have))

    def run_console(self, text):
        for command, expected in console_steps(text):
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                # Output goes to files: a command left running in the background keeps no pipe open.
                proc = subprocess.Popen(["bash", "-c", command], cwd=self.work, stdout=out, stderr=err, env=DEBIAN,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
                self.groups.append(proc.pid)
                code = proc.wait(timeout=COMMAND_WITHIN)
                out.seek(0)
                err.seek(0)
                printed, complaint = out.read().decode(errors="replace"), err.read().decode(errors="replace")
            self.assertEqual(code, 0, "%s\n%s" % (command, complaint))
            self.assertTrue(output_matches(expected, printed),
                            "%s\n  guide:\n%s\n  printed:\n%s%s" % (command, "\n".join(expected), printed, complaint))

    def test_every_recipe_as_written(self):
        recipes = [(title, blocks) for title, blocks in sections() if blocks and title != "Before you start"]
        self.assertGreaterEqual(len(recipes), 10)
        for title, blocks in recipes:
            for kind, text in blocks:
                if kind == "terminal":
                    self.run_terminal(text)
                elif kind == "console":
                    self.run_console(text)
                else:
                    self.fail("%s: a %s block the test cannot run" % (title, kind))


if __name__ == "__main__":
    unittest.main()
