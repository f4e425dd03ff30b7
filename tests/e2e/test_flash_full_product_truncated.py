"""A flash filled to its last block over FTP: the save of the products answers its failure and leaves
every product file saved before whole, on the flash and after a restart (a failed save used to leave
the old file cut to 0 bytes, and the product was gone after the restart)."""
import ftplib
import io
import itertools
import re
import struct
import unittest

from emulator_harness import Console, EmulatorHome, TerminalClient, port_open, wait_for


def call(test, client, payload, expect=0):
    replies, status = client.call(payload)
    test.assertEqual(status, expect, payload)
    return replies


def product_files(client):
    """Name and size of each file in "/product", as the console lists them."""
    con = Console(client)
    listing = client.line("dir /product").decode(errors="replace")
    con.leave()
    return dict((name, int(size)) for size, name in re.findall(r"(\d+)\s+(p_\d+\.prd)", listing))


def product_names(test, client):
    return [r[2:].split(b"\r")[0].rstrip(b"\0") for r in call(test, client, b"PQ\r")[1:]]


NAMES = ("fill%d.bin" % i for i in itertools.count())


def fill_flash():
    """Stores new files over FTP, ever smaller, until not one more block is taken; how many were
    stored whole."""
    stored = 0
    f = ftplib.FTP()
    f.connect("127.0.0.1", 21, timeout=60)
    f.set_pasv(False)
    f.login("any", "any")  # without a user list every login has every right
    for size in (1 << 20, 1 << 16, 1 << 11):
        for _ in range(64):
            try:
                f.storbinary("STOR " + next(NAMES), io.BytesIO(bytes(size)))
            except ftplib.Error:
                break
            except OSError:
                # The server may drop the data connection of a store it cannot keep while the
                # client still sends; its answer on the control connection follows.
                try:
                    f.getresp()
                except ftplib.Error:
                    pass
                break
            stored += 1
    f.close()
    return stored


class FullFlashTest(unittest.TestCase):
    def setUp(self):
        self.env = EmulatorHome(prefix="morvantis-flash-full-")
        self.addCleanup(self.env.remove)
        self.client = None

    def start(self):
        self.env.start()
        self.client = TerminalClient()
        self.assertTrue(self.client.greeted())

    def stop(self):
        self.client.close()
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def test_failed_save_keeps_the_products_saved_before(self):
        self.start()
        c = self.client
        call(self, c, b"WSS" + struct.pack(">i", 1) + b"\x01")
        wait_for(lambda: port_open(21), "the FTP server")
        handle = call(self, c, b"PAKeep\r")[0][:2]
        call(self, c, b"PI" + handle)
        call(self, c, b"PFS")
        self.assertEqual(len(product_files(c)), 1)
        self.assertGreater(fill_flash(), 8)

        # The last free block may still take a product; whatever this save stored is what must stay.
        call(self, c, b"PANew\r")
        c.call(b"PFS")
        saved = product_files(c)
        fill_flash()
        for attempt in range(2):
            call(self, c, b"PFS", expect=1)
            self.assertEqual(product_files(c), saved, attempt)
        self.assertEqual(product_names(self, c), [b"Keep", b"New"])
        self.stop()

        self.start()
        self.assertEqual(product_names(self, self.client), [b"Keep", b"New"][:len(saved)])
        self.assertEqual(product_files(self.client), saved)
        call(self, self.client, b"PI" + handle)
        self.stop()


if __name__ == "__main__":
    unittest.main()
