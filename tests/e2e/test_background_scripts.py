"""Background scripts in the running emulator: a client uploads a javac-compiled script with 'Z' 'A' and
'Z' 'P' (name, auto-start, the program in transfer records), starts and stops it, follows its state in
'Z' 'L' and in the background terminal's record 12, and watches its debug output on 'J' '+'. The
script counts in a register and in a file of its own; its file and the slot's file are read back with
the console's file commands and decoded with zlib and struct. After a restart the auto-started script
runs again and goes on from its file's count. A second script answers web requests through "/scr_bin" and a page's "exec"."""
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

import test_background
from emulator_harness import Console, EmulatorHome, Session, frame, port_open, scrambled, user_record, wait_for
from image_records import FrameReader
from test_script_tool import ROOT, SCRIPTS

CHUNK = 250
PROGRAM_ID = 4
COUNT_REGISTER = 200
PAUSE_REGISTER = 204
IDLE_REGISTER = 208
STAMP = 0x20050610
ALL = 0xFFFFFFFF


def compile_script(folder, name, *attributes):
    """The camera form of scripts/<name>.java, with class attributes NAME=VALUE."""
    source = os.path.join(folder, name + ".java")
    shutil.copy(os.path.join(SCRIPTS, name + ".java"), source)
    options = [a for attribute in attributes for a in ("--attr", attribute)]
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "script", "tools", "scriptc.py"), *options, source],
                   check=True, capture_output=True, timeout=300)
    with open(os.path.join(folder, name + ".class"), "rb") as f:
        return f.read()


def quote(text):
    return b'"' + text + b'"'


def program_records(program):
    """'Z' 'P' tag-4 records: a header with the length, then data chunks of at most 250 bytes."""
    records = [bytes([PROGRAM_ID, 0]) + struct.pack(">IB", len(program), 0)]
    for i in range(0, len(program), CHUNK):
        chunk = program[i:i + CHUNK]
        records.append(bytes([PROGRAM_ID, 4]) + struct.pack(">H", len(chunk)) + chunk)
    return records


def parse_listing(r):
    """(number, state, auto-start, saved state, name, option) of a listing record."""
    number, state, auto, saved = struct.unpack(">iiBB", r[:10])
    end = r.index(b'"', 11)
    return number, state, auto, saved, r[11:end], r[end + 1]


def parse_status(r):
    """(number, state, auto-start, saved state, last line, option, name) of a status record."""
    number, state, auto, saved, line, option = struct.unpack(">iiBBIB", r[:15])
    return number, state, auto, saved, line, option, r[16:r.index(b'"', 16)]


def flash_file(client, path):
    """The raw bytes of a flash file, read through the console's file commands."""
    con = Console(client)
    assert client.line("fopen -r " + path).endswith(b"?"), path
    shown = client.line("fread %s 1 60000" % path)
    client.line("fclose " + path)
    con.leave()
    found = re.search(rb"File: [^\r]*\r\n\r\n([0-9A-F]*)", shown)
    assert found, shown[:200]
    return bytes.fromhex(found.group(1).decode())


def curl(*args):
    r = subprocess.run(["curl", "-s", "-S", "-D", "-", "--max-time", "30", *args], capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    while body.startswith(b"HTTP/1."):
        head, _, body = body.partition(b"\r\n\r\n")
    return head, body


class Listener:
    """A 'J' '+' session: debug records as they come, "#J-" to end it."""

    def __init__(self, test):
        self.sock = socket.create_connection(("127.0.0.1", 3246), timeout=10)
        test.addCleanup(self.sock.close)
        self.reader = FrameReader(self.sock)
        text = b""
        while not text.endswith(b"?"):
            text += bytes([self.reader.next()[0]])
        self.sock.sendall(frame(b"J+"))

    def record(self, timeout=20.0):
        """(tick, source id, source kind, text) of the next debug record."""
        deadline = time.monotonic() + timeout
        while True:
            lead, payload = self.reader.next(max(0.1, deadline - time.monotonic()))
            if lead == 0xA8:
                tick, source, kind = struct.unpack(">IiI", payload[:12])
                return tick, source, kind, payload[12:payload.index(b"\0", 12)]
            if lead == 0xA9:
                raise AssertionError("the listening loop ended early")

    def end(self):
        """Sends "#J-" and returns the command status that follows (records sent meanwhile are skipped)."""
        self.sock.sendall(b"#J-\r")
        while True:
            lead, payload = self.reader.next(20.0)
            if lead == 0xA9:
                return payload[0]


class BackgroundScriptsTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="morvantis-bg-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.counter = compile_script(self.work, "Counter")
        self.page = compile_script(self.work, "Page", "Version=7", "Mode=fast")
        self.env = EmulatorHome(prefix="morvantis-bgscript-")
        self.addCleanup(self.env.remove)

    def stop_cleanly(self):
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def listing(self, s):
        return {r[0]: r for r in map(parse_listing, s.call(b"ZL"))}

    def register(self, s, offset):
        return struct.unpack(">i", s.call(b"Rq" + struct.pack(">H", offset) + b"k" + struct.pack(">H", 4))[0][:4])[0]

    def write_register(self, s, offset, value):
        s.call(b"Rs" + struct.pack(">H", offset) + b"I" + struct.pack(">i", value))

    def upload(self, s, number, name, program, auto=0, option=0):
        n = struct.pack(">i", number)
        s.call(b"ZP" + n + b"\x00" + quote(name) + b"\x01" + bytes([auto, option]))
        for record in program_records(program):
            s.call(b"ZP" + n + record)

    def script_status(self, number, wanted):
        """The slot's status in the background terminal's record 12, once wanted says yes."""
        m = test_background.Monitor(self)
        self.assertEqual(m.call(b"BAH" + struct.pack(">hhb", -1, -1, 12))[0], 0)
        self.assertEqual(m.call(b"B+")[0], 0)
        for _ in range(400):
            r = m.next_record()
            if len(r) > 3 and r[:3] == bytes([48, 12, 2]):
                status = parse_status(r[3:])
                if status[0] == number and wanted(status):
                    return status
        raise AssertionError("no status record of script %d as wanted" % number)

    def test_upload_run_listen_save_and_restart(self):
        self.env.start()
        s = Session(self)
        # Numbers: 0, then 1; a deleted number comes back only after the counter wrapped.
        self.assertEqual(struct.unpack(">i", s.call(b"ZA")[0][:4])[0], 0)
        self.assertEqual(struct.unpack(">i", s.call(b"ZA")[0][:4])[0], 1)
        s.call(b"ZD" + struct.pack(">i", 1))
        self.assertEqual(struct.unpack(">i", s.call(b"ZA")[0][:4])[0], 2)
        s.call(b"ZD" + struct.pack(">i", 2))
        s.call(b"ZD" + struct.pack(">i", 2), expect=1)

        # An empty slot: 'Z' 'Q' sends its listing and a header of length 0; its file names it "".
        self.assertEqual(s.call(b"ZQ" + struct.pack(">i", 0)),
                         [struct.pack(">iiBB", 0, 0, 0, 0) + b'""\x00', bytes([PROGRAM_ID, 0, 0, 0, 0, 0, 0])])
        s.call(b"ZS" + struct.pack(">i", 0))
        self.assertEqual(zlib.decompress(flash_file(s.c, "/bgscripts/bg_0.scr")),
                         struct.pack(">IB", STAMP, 0) + b'""' + struct.pack(">Bi", 0, 0))
        self.upload(s, 0, b"  Counter  ", self.counter, auto=1, option=7)
        self.assertEqual(self.listing(s), {0: (0, 0, 1, 2, b"Counter", 7)})
        # 'Z' 'Q': the listing, then the program as the transfer records it came in.
        replies = s.call(b"ZQ" + struct.pack(">i", 0))
        self.assertEqual(parse_listing(replies[0]), (0, 0, 1, 2, b"Counter", 7))
        self.assertEqual(replies[1], bytes([PROGRAM_ID, 0]) + struct.pack(">IB", len(self.counter), 0))
        self.assertEqual(b"".join(r[4:] for r in replies[2:]), self.counter)

        listener = Listener(self)
        before = self.register(s, COUNT_REGISTER)
        s.call(b"ZR" + struct.pack(">i", 0) + b"\x01")
        s.call(b"ZR" + struct.pack(">i", 0) + b"\x01")  # already running: nothing changes
        self.assertEqual(self.listing(s)[0][1], 2)
        # The debug records come in order, one per step, from script 0 of kind 2.
        first = listener.record()
        self.assertEqual(first[1:3], (0, 2))
        n = int(first[3].split()[1])
        for k in range(1, 5):
            r = listener.record()
            self.assertEqual(r[3], b"count %d" % (n + k))
            self.assertGreaterEqual((r[0] - first[0]) & 0xFFFFFFFF, 0)
        self.assertEqual(listener.end(), 0)
        # 'J' 'Q': the registry newest first (Print was registered after DebugPrint), then 'J' 'X' refused.
        entries = [tuple(re.findall(rb'"([^"]*)"', r)) for r in s.call(b"JQ")]
        self.assertIn((b"LZOR/Date;", b"getTime", b"()J"), entries)
        self.assertLess(entries.index((b"LZOR/System;", b"Print", b"(LZOR/String;)V")),
                        entries.index((b"LZOR/System;", b"DebugPrint", b"(LZOR/String;)V")))
        s.call(b"JX", expect=1)
        # The same session goes on with other commands.
        listener.sock.sendall(frame(b"ZL"))
        while listener.reader.next()[0] != 0xA9:
            pass
        wait_for(lambda: self.register(s, COUNT_REGISTER) > before + 5, "the script to count")
        status = self.script_status(0, lambda st: st[1] == 2)
        self.assertEqual(status[2:4] + status[5:], (1, 2, 7, b"Counter"))

        # Stop by name; the run ends at its next instruction and the state returns to 0. The script
        # is first held between steps, so the stop cannot cut its file write short.
        self.write_register(s, PAUSE_REGISTER, 1)
        wait_for(lambda: self.register(s, IDLE_REGISTER) == 1, "the script to idle")
        s.call(b"ZN" + quote(b"Counter") + b"\x00")
        wait_for(lambda: self.listing(s)[0][1] == 0, "the script to stop")
        s.call(b"ZN" + quote(b"Nobody") + b"\x01", expect=1)
        stopped = self.register(s, COUNT_REGISTER)
        self.write_register(s, PAUSE_REGISTER, 0)

        # 'Z' 'S' writes the slot's file; it and the script's own file hold the documented layouts.
        s.call(b"ZS" + struct.pack(">i", 0))
        self.assertEqual(self.listing(s)[0][3], 1)
        data = zlib.decompress(flash_file(s.c, "/bgscripts/bg_0.scr"))
        stamp, auto = struct.unpack(">IB", data[:5])
        self.assertEqual((stamp, auto), (STAMP, 1))
        self.assertEqual(data[5:14], b'"Counter"')
        option, length = struct.unpack(">Bi", data[14:19])
        self.assertEqual((option, length), (7, len(self.counter)))
        self.assertEqual(data[19:], self.counter)
        self.assertEqual(struct.unpack(">i", zlib.decompress(flash_file(s.c, "/counter.dat")))[0], stopped)

        # After a restart the auto-started script runs again and counts on from its file.
        s.c.close()
        self.stop_cleanly()
        self.env.start()
        s = Session(self)
        wait_for(lambda: self.register(s, COUNT_REGISTER) > stopped + 2, "the auto-started script to count on")
        self.assertEqual(self.listing(s)[0][1:4], (2, 1, 1))
        self.assertLess(self.register(s, COUNT_REGISTER), stopped + 1000, "counting went on from the file")

        # Deleting a running slot: it vanishes from the listing at once and its file goes.
        s.call(b"ZD" + struct.pack(">i", 0))
        self.assertEqual(self.listing(s), {})
        self.assertEqual(struct.unpack(">i", s.call(b"ZA")[0][:4])[0], 1)
        s.c.close()
        self.stop_cleanly()
        self.env.start()
        s = Session(self)
        self.assertEqual(self.listing(s), {})
        s.c.close()
        self.stop_cleanly()

    def test_a_script_answers_web_requests(self):
        self.env.start()
        s = Session(self)
        self.assertEqual(s.c.call(b"WSS" + struct.pack(">i", 1) + b"\x01")[1], 0)
        wait_for(lambda: port_open(80), "port 80", 20)
        number = struct.unpack(">i", s.call(b"ZA")[0][:4])[0]
        self.upload(s, number, b"Page", self.page)

        head, body = curl("http://127.0.0.1/scr_bin/Page?x=1&y=2")
        self.assertTrue(head.startswith(b"HTTP/1."), head)
        self.assertEqual(int(head.split(b" ", 2)[1]), 200)
        self.assertIn(b"Content-Type: text/plain", head)
        self.assertEqual(body, b"page GET x=1&y=2\n")

        # A page that includes the script's output.
        con = Console(s.c)
        con.put("/webs/inc.shtml", b'<html><body><p id="out"><--#exec cmd="Page"--></p></body></html>')
        con.leave()
        dom = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--dump-dom",
                              "http://127.0.0.1/inc.shtml"], capture_output=True, timeout=120, text=True).stdout
        self.assertRegex(dom, r'<p id="out">page Page\s*</p>')

        # With a user list in force the entry needs credentials.
        self.assertEqual(s.c.call(b"ASI" + struct.pack(">I", 2))[1], 0)
        for u in (("admin", "adminpw", ALL), ("guest", "", 0)):
            self.assertEqual(s.c.call(b"ASA" + user_record(*u))[1], 0)
        self.assertEqual(s.c.call(b"AL" + b"admin\t" + scrambled("adminpw") + b"\t")[1], 0)
        head, _ = curl("http://127.0.0.1/scr_bin/Page")
        self.assertEqual(int(head.split(b" ", 2)[1]), 401)
        head, body = curl("--digest", "-u", "admin:adminpw", "http://127.0.0.1/scr_bin/Page?z")
        self.assertEqual(int(head.split(b" ", 2)[1]), 200, head)
        self.assertEqual(body, b"page GET z\n")

        # An application save (its checks asked first, then the save) writes the slot that was never
        # saved with 'Z' 'S': the check before the erase, the hook after it. After a restart the
        # script is back, its file valid.
        s.call(b"YA")
        s.call(b"YSZS4V")

        def saved():
            con = Console(s.c)
            s.c.line("cd /bgscripts")
            listing = s.c.line("dir")
            s.c.line("cd /")
            con.leave()
            return b"bg_%d.scr" % number in listing
        wait_for(saved, "the script's file after an application save")
        s.c.close()
        self.stop_cleanly()
        self.env.start()
        s = Session(self)
        self.assertEqual(self.listing(s)[number], (number, 0, 0, 1, b"Page", 0))
        s.c.close()
        self.stop_cleanly()

    def web_script(self, s, name, *attributes):
        number = struct.unpack(">i", s.call(b"ZA")[0][:4])[0]
        self.upload(s, number, name.encode(), compile_script(self.work, name, *attributes))
        return number

    def test_scripts_read_class_attributes_and_back_up_registers(self):
        self.env.start()
        s = Session(self)
        self.assertEqual(s.c.call(b"WSS" + struct.pack(">i", 1) + b"\x01")[1], 0)
        wait_for(lambda: port_open(80), "port 80", 20)
        number = struct.unpack(">i", s.call(b"ZA")[0][:4])[0]
        self.upload(s, number, b"Page", self.page)
        self.web_script(s, "Attr", "Version=1.2")
        self.web_script(s, "Backup")

        # Attributes: own, missing, another script's by name (bound, then looked up), a script that is not there.
        self.assertEqual(curl("http://127.0.0.1/scr_bin/Attr?Page")[1], b"1.2/0;/-1;0;7/0;fast/0;Page:Mode")
        self.assertEqual(curl("http://127.0.0.1/scr_bin/Attr?Nobody")[1], b"1.2/0;/-1;-2;/-2;/-2;Nobody:Mode")

        # An Attribute bound to Page sees a new Page under another number as -4; the lookup by name
        # binds the new number and finds its Version.
        rebind = self.web_script(s, "Rebind")
        s.call(b"ZR" + struct.pack(">i", rebind) + b"\x01")
        wait_for(lambda: self.register(s, 404) == 100, "the attribute to bind")
        s.call(b"ZD" + struct.pack(">i", number))
        renewed = struct.unpack(">i", s.call(b"ZA")[0][:4])[0]
        self.upload(s, renewed, b"Page", self.page)
        s.call(b"Rs" + struct.pack(">H", 400) + b"I" + struct.pack(">i", 1))
        wait_for(lambda: self.listing(s)[rebind][1] == 0, "the attribute script to end")
        self.assertEqual((self.register(s, 404), self.register(s, 408)), (-4, 0))
        self.assertEqual(s.call(b"Rq" + struct.pack(">H", 412) + b"k" + struct.pack(">H", 2))[0][:2], b"7\0")

        # The register backup: the range refusals, then a save and a restore over changed registers.
        def write(offset, value):
            s.call(b"Rs" + struct.pack(">H", offset) + b"I" + struct.pack(">i", value))

        write(100, 0x01020304)
        write(104, -5)
        self.assertEqual(curl("http://127.0.0.1/scr_bin/Backup?save")[1], b"-11 -11 0")
        data = zlib.decompress(flash_file(s.c, "/SCRIPT_REGISTERS_BACKUP.bak"))
        self.assertEqual(data, struct.pack("<ii", 100, 107) + struct.pack(">ii", 0x01020304, -5))
        write(100, 0)
        write(104, 0)
        self.assertEqual(curl("http://127.0.0.1/scr_bin/Backup?restore")[1], b"0")
        self.assertEqual((self.register(s, 100), self.register(s, 104)), (0x01020304, -5))
        s.c.close()
        self.stop_cleanly()


if __name__ == "__main__":
    unittest.main()
