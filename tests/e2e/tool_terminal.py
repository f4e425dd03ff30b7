"""What the vision tool tests share over the terminal: calls that must succeed, the result string a
product sends after each inspection, and triggered inspections read back through the data link."""

import struct

from emulator_harness import greeted_client, handle_bytes
from test_result_strings import ALWAYS, ON_FAIL, ON_PASS, DataLinkReader, string_record


class ToolTerminalMixin:
    """For a unittest.TestCase whose self.c is a greeted terminal client."""

    def ok(self, payload, expect=0):
        replies, status = self.c.call(payload)
        self.assertEqual(status, expect, payload)
        return replies

    def restart(self, handle=None):
        """Stops the emulator cleanly (exit 0, no sanitizer report), starts it again with a greeted
        client and, given a product's handle, selects that product again. For a test with self.env."""
        code, err = self.env.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("AddressSanitizer", err)
        self.assertNotIn("runtime error", err)
        self.env.start()
        self.c = greeted_client(self)
        if handle is not None:
            self.ok(b"PS" + handle_bytes(handle))

    def save_and_restart(self, handle):
        """Saves the products ('P' 'F' 'S') and restarts as restart does, selecting handle again."""
        self.assertEqual(self.c.call(b"PFS")[1], 0)
        self.restart(handle)

    def product_with_tool(self, name, tool_type, records):
        """A new product, selected, holding one tool "Label" of tool_type set up by records:
        (the product's handle, the tool's id)."""
        handle = struct.unpack(">h", self.ok(b"PA" + name + b"\r")[0][:2])[0]
        self.ok(b"PS" + handle_bytes(handle))
        tool = struct.unpack(">h", self.ok(b"SA" + struct.pack(">h", tool_type) + b"Label\r")[0][:2])[0]
        self.ok(b"SP" + struct.pack(">h", tool) + records)
        return handle, tool

    def add_result_string(self, handle, fmt):
        """The product sends fmt, then " pass" or " fail", then a line end after every inspection."""
        for text, condition in ((fmt, ALWAYS), (" pass", ON_PASS), (" fail", ON_FAIL), ("\n", ALWAYS)):
            string_id = struct.unpack(">H", self.ok(b"Pd" + handle_bytes(handle) + b"\x00\x00A")[0][1:3])[0]
            self.ok(b"Pd" + handle_bytes(handle) + struct.pack(">H", string_id) + b"s" +
                    string_record(string_id, text, condition))

    def inspect(self, handle, count, after=None):
        """Triggers count inspections; the result strings they sent, one per inspection. Only a line
        feed ends one: GS1 texts hold GS, which str.splitlines would take for a line end. after(n),
        when given, runs once inspection n's string has arrived (e.g. to read a tool's status then)."""
        reader = DataLinkReader()
        try:
            self.ok(b"Yp-")
            self.ok(b"PI" + handle_bytes(handle))
            self.ok(b"Y+")
            for n in range(count):
                self.ok(b"YI")
                reader.wait_for(lambda: reader.strings().count(b"\n") > n, "inspection %d sent nothing" % n)
                if after:
                    after(n)
            lines = reader.strings().decode().split("\n")
            self.assertEqual(lines[-1], "", lines)
            lines.pop()
            self.assertEqual(len(lines), count, lines)
            return lines
        finally:
            self.c.call(b"Y-")
            reader.close()
