"""Every built module is wired into the running emulator: the start-up self-check finds no empty
link, each command letter of the system terminal that has a module answers from it, and every
setter a module leaves for the program is called by the program (not only by tests)."""
import os
import re
import struct
import unittest

from emulator_harness import (ROOT, EmulatorHome, SequenceHome, SharedEmulator, Session, TerminalClient,
                              parse, status)

# Exactly the links whose filler is a module not built yet: a link leaves this list when it is filled.
AWAITING = {
    "SetRegisterAreaWriter",
}

# Setters that no program code calls, and why.
UNCALLED = {
    "SetRegisterAreaWriter": "the EtherNet/IP and QNT areas each install their own writer per list kind",
    "SetDeviceInfoTable": "this system installs no device information table",
    "SetRtcSetter": "the emulated board has no real-time clock; the host keeps the time",
    "SetTerminalParamsStorage": "the settings file is the storage; tests keep it in memory",
}

LAYERS = ["foundation", "imaging", "inspection", "comms", "host", "program", "platform", "vision", "sensors", "web",
          "services"]
SETTER = re.compile(r"^\s*[\w:<>*& ]*?\b((?:Set|Register|Install)\w*?(?:Links|Hooks|Hook|Link|Services|Registry|"
                    r"Solver|Sink|Client|Writer|Fetch|Lock|Factory|Reader|Setter|Storage|Table|CommandGroup|"
                    r"SubCommand|Board))\s*\(", re.M)


def program_sources(extension):
    for layer in LAYERS:
        for folder, _, files in os.walk(os.path.join(ROOT, layer)):
            if "/tests/" in folder + "/":
                continue
            for name in files:
                if name.endswith(extension):
                    with open(os.path.join(folder, name)) as f:
                        yield f.read()


class ProgramWiringTest(unittest.TestCase):
    def test_every_setter_is_called_by_the_program(self):
        setters = set()
        for text in program_sources(".h"):
            setters.update(SETTER.findall(text))
        self.assertGreater(len(setters), 20)
        code = list(program_sources(".cpp"))
        uncalled = set()
        for name in setters:
            call = re.compile(r"\b%s\s*\(" % name)
            definition = re.compile(r"^\w[\w:<>*& ]*\b%s\s*\([^;]*\)\s*\{" % name, re.M)
            if not any(len(call.findall(t)) > len(definition.findall(t)) for t in code):
                uncalled.add(name)
        self.assertEqual(uncalled, set(UNCALLED), "setters only tests call (wire them where the "
                         "program is composed) or listed setters the program now calls")

    def test_start_up_self_check_finds_every_link_set(self):
        home = EmulatorHome(prefix="morvantis-wiring-")
        try:
            home.start()
            code, err = home.stop()
        finally:
            home.remove()
        self.assertEqual(code, 0, err)
        self.assertNotIn("is not set", err)
        summary = re.search(r"Start-up self-check: (\d+) links set, (\d+) not set", err)
        self.assertIsNotNone(summary, err)
        self.assertGreater(int(summary.group(1)), 60)
        self.assertEqual(summary.group(2), "0")
        waiting = re.search(r"waiting for modules not built yet: (.*)", err)
        names = {w.split(" (")[0] for w in waiting.group(1).split(", ")} if waiting else set()
        self.assertEqual(names, AWAITING, "a new link waits for a module (wire it or name it here), or a "
                         "listed link is filled now (drop it from the list)")


class DispatcherLettersTest(SharedEmulator, unittest.TestCase):
    home_type = SequenceHome

    def test_letters_answer_from_their_modules(self):
        s = Session(self)
        handle = s.add_product(b"Walk")
        # Each letter with a request its module answers, and what the answer must show.
        cases = [
            (b"AU", 0, lambda r: len(r) == 1),
            (b"Dq", 0, lambda r: len(r[0]) >= 28),
            (b"PQ" + struct.pack(">h", handle), 0, lambda r: len(r) >= 1),
            (b"RQ", 0, lambda r: len(r[0]) == 8 and struct.unpack(">i", r[0][:4])[0] > 0),
            (b"SM", 0, lambda r: True),
            (b"TQ\r", 0, lambda r: any(b"System Driver" in x for x in r)),
            # version, colour flag, hardware revision 0 (no device information table), initialised
            (b"YV", 0, lambda r: len(r[0]) == 19 and r[0][11:15] == b"\0\0\0\0" and r[0][15:] == b"\0\0\0\1"),
            (b"d2", 0, lambda r: r[0].startswith(b"TotalTime for 1,000 calls to KSGetThreadRunTime = ")),
            (b"gbQ", 0, lambda r: r == []),
            (b"pQ", 0, lambda r: True),
            (b"tGT", 0, lambda r: len(r[0]) == 4),
            (b"LQ", 0, lambda r: len(r) == 4),
            (b"CQ", 0, lambda r: r == [struct.pack(">ib", 0, 0)]),
            (b"ab", 0, lambda r: r == []),
            (b"EQ", 0, lambda r: r == []),
            (b"Vg", 0, lambda r: r[0] == struct.pack(">I", 1)),
            (b"vQ", 0, lambda r: len(r[0]) == 10),
            (b"Xq", 0, lambda r: r[0] == b"\0"),
            (b"TMQ", 0, lambda r: r == []),
            (b"Ib", 0, lambda r: len(r) == 3),
            (b"Bb", 0, lambda r: r == [struct.pack(">i", 32768)]),
            (b"WSQ", 0, lambda r: r == [struct.pack(">ib", 1, 0)]),
            (b"WFQ", 0, lambda r: r == [b"\x01"]),
            (b"FGS", 0, lambda r: r == [b"\x00"]),
            (b"ZL", 0, lambda r: r == []),
            (b"JT", 0, lambda r: r == []),
            (b"JX", 1, lambda r: r == []),
        ]
        for request, expected, check in cases:
            with self.subTest(request=request):
                replies, st = s.c.call(request)
                self.assertEqual(st, expected, replies)
                self.assertTrue(check(replies), replies)
        # 'G' is a letter of its own that always answers 1; letters without a module answer 6.
        self.assertEqual(s.c.call(b"G")[1], 1)
        for letter in b"f":
            with self.subTest(letter=chr(letter)):
                self.assertEqual(s.c.call(bytes([letter]) + b"Q")[1], 6)

    def test_image_sequence_letter(self):
        s = Session(self)
        directory, prefix, numbers, extension = s.call(b"LQ")
        self.assertTrue(directory.endswith(b"sequence/"), directory)
        self.assertEqual(prefix, b"Image")
        self.assertEqual(struct.unpack(">5i", numbers)[0:2], (0, 1))
        self.assertEqual(extension, b"BMP")
        # 'N' sets type, first, current, last and digits and writes them to the profile.
        s.call(b"LN" + struct.pack(">5H", 0, 1, 2, 3, 3))
        self.assertEqual(struct.unpack(">5i", s.call(b"LQ")[2]), (0, 1, 2, 3, 3))
        with open(os.path.join(self.env.home, "MorvantisEmulator.INI")) as f:
            self.assertIn("Last Number=3", f.read())
        # 'D' changes the folder; the sequence starts again from its first number.
        s.call(b"LD/no/such/folder/\r")
        self.assertEqual(s.call(b"LQ")[0], b"/no/such/folder/")
        s.call(b"LD" + directory + b"\r")
        s.call(b"LN" + struct.pack(">5H", 0, 1, 1, 4, 3))
        self.assertEqual(s.call(b"LQ")[0], directory)
        self.assertEqual(s.c.call(b"Lz")[1], 1)

    def test_system_status_names_driver_and_product(self):
        s = Session(self)
        handle = s.add_product(b"Status")
        r = s.call(b"YQ")[0]
        self.assertEqual(len(r), 20)
        driver, product = struct.unpack(">hh", r[16:20])
        self.assertEqual(driver, 101)  # the image-file digitizer of ZOR_Q11
        self.assertEqual(product, handle)

    def test_console_letter(self):
        c = TerminalClient()
        self.addCleanup(c.close)
        self.assertTrue(c.greeted())
        self.assertEqual(c.call(b"cxx")[1], 6)  # 'c' opens only the console
        self.assertIn(b"Entering Command Mode...", c.request(b"cmd"))


if __name__ == "__main__":
    unittest.main()
