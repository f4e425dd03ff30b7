"""A crash of the running emulator: SIGSEGV after a product was saved leaves a readable crash log
(CR LF lines, version, date, the fault, the stack, the report lines and, as the profile asks, the
dump line) and a dump of every thread's stack, ends the process with the signal, and loses nothing saved: the restarted emulator
has the product."""
import os
import re
import signal
import struct
import unittest

from emulator_harness import EmulatorHome, TerminalClient


class CrashTest(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome(prefix="morvantis-crash-")
        self.addCleanup(self.env.remove)
        with open(os.path.join(self.env.home, "MorvantisEmulator.INI"), "w") as profile:
            profile.write("[Settings]\nCreateDumpOnException=1\n")

    def client(self):
        c = TerminalClient()
        self.addCleanup(c.close)
        self.assertTrue(c.greeted())
        return c

    def products(self, c):
        frames, status = c.call(b"PQ")
        self.assertEqual(status, 0)
        found = {}
        for f in frames[1:]:
            detail, status = c.call(b"PQ" + f[:2])
            self.assertEqual(status, 0)
            found[struct.unpack(">h", f[:2])[0]] = b"".join(detail)
        return found

    def test_crash_after_save_writes_log_and_keeps_the_product(self):
        e = self.env.start()
        c = self.client()
        frames, status = c.call(b"PASurvivor")
        self.assertEqual(status, 0)
        handle = struct.unpack(">h", frames[0][:2])[0]
        self.assertEqual(c.call(b"PFS")[1], 0)
        c.close()

        e.proc.send_signal(signal.SIGSEGV)
        code, _ = e.finish()
        self.assertEqual(code, -signal.SIGSEGV)
        self.env.emulator = None
        files = os.listdir(os.path.join(self.env.home, "Log"))
        logs = [f for f in files if f.endswith(".txt")]
        self.assertEqual(len(logs), 1, files)
        self.assertRegex(logs[0], r"^MorvantisEmulator_CrashLog_\d{4}(_\d{1,2}){5}\.txt$")
        with open(os.path.join(self.env.home, "Log", logs[0]), "rb") as f:
            text = f.read().decode()
        self.assertTrue(text.endswith("\r\n"))
        self.assertEqual(text.count("\n"), text.count("\r\n"), "every line ends in CR LF")
        lines = text.split("\r\n")[:-1]
        self.assertTrue(lines[0].startswith("Morvantis"), lines[0])
        y, mo, d, h, mi, s = map(int, re.findall(r"\d+", logs[0]))
        self.assertEqual(lines[1], "%d-%d-%d %d:%d:%d" % (d, mo, y, h, mi, s))
        self.assertTrue(lines[2].startswith("Signal 11 (SEGV)") and lines[2].endswith("sent by a process"),
                        lines[2])
        self.assertEqual((lines[3], lines[6]), ("", ""))
        self.assertIn("MorvantisEmulator", "".join(lines[7:-4]), "stack lines name the program")
        self.assertEqual(lines[-4:], ["", "Report Not Sent.", "Mail Client not available.",
                                      "Crash Dump Created successfully"])
        # The dump: named like the log without "CrashLog", the fault, the faulting thread's
        # registers and stack, then every other thread with its stack.
        dump_name = logs[0].replace("_CrashLog", "").replace(".txt", ".dmp")
        self.assertIn(dump_name, files)
        with open(os.path.join(self.env.home, "Log", dump_name), "rb") as f:
            dump = f.read().decode(errors="replace").split("\r\n")
        self.assertEqual(dump[1], lines[2])
        sections = [i for i, line in enumerate(dump) if line.startswith("Thread ")]
        self.assertTrue(dump[sections[0]].endswith("(faulting thread)"), dump[sections[0]])
        self.assertRegex(dump[sections[0] + 1], r"^rip=0x[0-9a-f]+ rsp=0x[0-9a-f]+ ")
        self.assertGreater(len(sections), 5, "the emulator runs many threads")
        answered = 0
        for start, end in zip(sections, sections[1:] + [len(dump)]):
            body = [line for line in dump[start + 1:end] if line]
            self.assertTrue(body, dump[start])
            answered += "(no answer" not in body[0]
        self.assertGreater(answered, len(sections) // 2, "most threads show their stacks")

        self.env.start()
        c = self.client()
        products = self.products(c)
        self.assertIn(handle, products)
        self.assertIn(b"Survivor", products[handle])
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
