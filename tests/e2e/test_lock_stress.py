"""Loops that once took the camera down, run against each other for a bounded time while the camera
inspects on its own trigger: one session saves every product while another downloads the product's
result table, a third lists the thread table while other clients open and reset connections on the
terminal and data-link ports. Every loop must keep getting answers, every service must answer
afterwards, and a stop request must end the emulator cleanly.

MORVANTIS_STRESS_SECONDS sets how long the loops run (default 8)."""
import os
import socket
import struct
import threading
import time
import unittest

from emulator_harness import (DATA_LINK_PORT, PORT, SequenceHome, Session, TerminalClient, answer, parse,
                              wait_for)
from test_result_strings import ALWAYS, DataLinkReader, expression, quote, string_record

SECONDS = float(os.environ.get("MORVANTIS_STRESS_SECONDS", "8"))
# Far above any answer's time: only a service that stopped answering takes this long.
ANSWER_TIMEOUT = 60.0


class Loop(threading.Thread):
    """Runs step() until told to stop; remembers the first failure and counts rounds."""

    def __init__(self, name, step):
        super().__init__(name=name, daemon=True)
        self.step = step
        self.stop = threading.Event()
        self.rounds = 0
        self.failure = None

    def run(self):
        try:
            while not self.stop.is_set():
                self.step()
                self.rounds += 1
        except BaseException as e:  # reported by the test
            self.failure = "%s: %r" % (self.name, e)


def call(client, payload):
    """(replies, status) of one request; fails when no status comes within the bound."""
    client.sock.sendall(b"\xa8" + struct.pack(">H", len(payload) + 1) + payload + b"\r")
    replies, status = parse(answer(client.sock, ANSWER_TIMEOUT))
    if status is None:
        raise AssertionError("no answer to %r" % payload)
    return replies, status


def reset(sock):
    """Closes with a reset instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class LockStressTest(unittest.TestCase):
    def setUp(self):
        self.env = SequenceHome()
        self.addCleanup(self.env.remove)
        self.env.start()

    def client(self):
        c = TerminalClient()
        self.addCleanup(c.close)
        self.assertTrue(c.greeted())
        return c

    def prepare_product(self):
        """The inspection product, with a result string and a 3 x 4 result table, inspecting on an
        internal trigger."""
        s = Session(self)
        handle = s.add_product(b"Stressed")
        h = struct.pack(">h", handle)
        string_id = struct.unpack(">H", s.call(b"Pd" + h + b"\x00\x00A")[0][1:3])[0]
        s.call(b"Pd" + h + struct.pack(">H", string_id) + b"s" +
               string_record(string_id, "F=%i<-1.FailCount> N=%s<-1.Name>\r\n", ALWAYS))
        table = struct.pack(">h", 7)
        s.call(b"PZ" + h + table + b"A")
        s.call(b"PZ" + h + table + b"S" + struct.pack(">HH", 3, 4))
        s.call(b"PZ" + h + table + b"N" + quote("stressed table"))
        for row in range(3):
            for column in range(4):
                s.call(b"PZ" + h + table + b"s" + struct.pack(">HH", row, column) +
                       expression("%i<-1.FailCount>", b"m", 1))
        s.call(b"Yp+")
        s.call(b"YP" + struct.pack(">i", 5) + b"\r")
        s.call(b"Y+\r")
        return h

    def test_saves_table_downloads_thread_table_and_churn_keep_every_service_answering(self):
        h = self.prepare_product()
        saver, downloader, lister = self.client(), self.client(), self.client()

        def save():
            self.assertEqual(call(saver, b"PFS")[1], 0)

        def download():
            replies, st = call(downloader, b"PZ" + h + b"\x00\x00Q")
            self.assertEqual(st, 0)
            self.assertTrue(replies)

        def list_threads():
            replies, st = call(lister, b"Yt")
            self.assertEqual(st, 0)
            self.assertTrue(replies)

        def churn(port):
            def step():
                s = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_TIMEOUT)
                if port == PORT:
                    s.recv(8)  # part of the greeting, so the session runs before it is reset
                reset(s)
            return step

        loops = [Loop("save", save), Loop("download", download), Loop("threads", list_threads),
                 Loop("churn-3246", churn(PORT)), Loop("churn-3247", churn(DATA_LINK_PORT)),
                 Loop("churn-3246b", churn(PORT))]
        for loop in loops:
            loop.start()
        time.sleep(SECONDS)
        for loop in loops:
            loop.stop.set()
        for loop in loops:
            loop.join(ANSWER_TIMEOUT * 2)
            self.assertFalse(loop.is_alive(), "%s stopped answering" % loop.name)
            self.assertIsNone(loop.failure)
            self.assertGreater(loop.rounds, 0, loop.name)

        # Every service still answers: the terminal, the data link (which sends result strings as
        # the camera inspects) and the loop sessions themselves.
        fresh = wait_for(lambda: self.try_client(), "a fresh terminal session", ANSWER_TIMEOUT)
        self.assertEqual(call(fresh, b"PZ" + h + b"\x00\x00Q")[1], 0)
        self.assertEqual(call(saver, b"PFS")[1], 0)
        link = DataLinkReader()
        self.addCleanup(link.sock.close)
        wait_for(lambda: link.receive(0.5) or b"F=" in link.got, "a result string on the data link",
                 ANSWER_TIMEOUT)
        fresh.close()
        for c in (saver, downloader, lister):
            c.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def try_client(self):
        try:
            c = TerminalClient()
        except OSError:
            return None
        if c.greeted():
            self.addCleanup(c.close)
            return c
        c.close()
        return None


if __name__ == "__main__":
    unittest.main()
