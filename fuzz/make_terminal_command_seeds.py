#!/usr/bin/python3
"""Writes seeds of fuzz_terminal_command for the command groups that reach past their first checks
only with a started program: register memory ('R'), web and FTP settings ('W'), background scripts
('Z'), the script console ('J'), the background terminal ('B', its own commands sent as frames on
the port), serial ports ('C'), the image sequence ('L'), result strings and tables ('P' 'd', 'P' 'Z')
and the product files ('P' 'F') and flash status ('Y' 'F').

    python3 fuzz/make_terminal_command_seeds.py [OUTDIR]     (default: fuzz/corpus/terminal_command)

A seed is a series of records [kind][length, 2 bytes big-endian][bytes]: kind 0 a message (lead
byte 0xA8, group letter, arguments), kind 2 bytes already in the port (frames a command that reads
on from the port finds there). Seeds are named group-<name>.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def msg(payload):
    return bytes([0]) + struct.pack(">H", len(payload) + 1) + b"\xa8" + payload


def port(data):
    return bytes([2]) + struct.pack(">H", len(data)) + data


def frame(payload):
    """A request on the port: lead byte, length (payload and CR), payload, CR."""
    return b"\xa8" + struct.pack(">H", len(payload) + 1) + payload + b"\r"


def i16(v):
    return struct.pack(">h", v)


def u16(v):
    return struct.pack(">H", v)


def i32(v):
    return struct.pack(">i", v)


REGISTER_VALUES = [(b"B", b"\x7f"), (b"S", u16(0x1234)), (b"I", i32(-5)), (b"L", struct.pack(">q", 1 << 40)),
                   (b"F", struct.pack(">f", 1.5)), (b"D", struct.pack(">d", -2.25)), (b"s", b"text\r"),
                   (b"k", u16(3) + b"abc")]


def seeds():
    s = {}
    # Register memory: sizes, then each type written and read back, at the start and past the end.
    s["R-size"] = msg(b"RQ") + msg(b"RN" + i32(8192)) + msg(b"RQ") + msg(b"RN" + i32(-1))
    for letter, value in REGISTER_VALUES:
        name = "R-%s" % ("text" if letter == b"s" else "bytes" if letter == b"k" else letter.decode())
        s[name] = (msg(b"Rs" + u16(16) + letter + value + b"\r") + msg(b"Rq" + u16(16) + letter + b"\r") +
                   msg(b"Rq" + u16(16) + b" " + letter + (u16(8) if letter == b"k" else b"") + b"\r") +
                   msg(b"Rs" + u16(0xFFFE) + letter + value + b"\r") + msg(b"Rq" + u16(0xFFFF) + letter + b"\r"))
    # Web and FTP settings: queries, the web switch left off, the FTP server stopped.
    s["W-query"] = msg(b"WSQ") + msg(b"WFQ") + msg(b"WX")
    s["W-settings"] = msg(b"WSS" + i32(1) + b"\x00") + msg(b"WSQ") + msg(b"WFE") + msg(b"WFQ")
    # Background scripts: a slot made, given parameters, saved, listed, queried, started and deleted.
    params = b"\x00\"bg one\"" + b"\x01\x00\x00" + b"\r"  # name; auto-start off, option 0
    s["Z-slot"] = (msg(b"ZA") + msg(b"ZL") + msg(b"ZQ" + i32(0)) + msg(b"ZP" + i32(0) + params) +
                   msg(b"ZS" + i32(0)) + msg(b"ZN\"bg one\"\x01") + msg(b"ZR" + i32(0) + b"\x00") +
                   msg(b"ZR" + i32(0) + b"\x01") + msg(b"ZD" + i32(0)) + msg(b"ZL"))
    s["Z-unknown"] = msg(b"ZQ" + i32(7)) + msg(b"ZD" + i32(0)) + msg(b"ZN\"none\"\x00") + msg(b"ZS" + i32(-1))
    # Script console: the native registry, a test, a listener that ends with the client.
    s["J-registry"] = msg(b"JQ") + msg(b"JT") + msg(b"JX")
    s["J-listen"] = msg(b"J+")
    # Background terminal: the port buffer, then a terminal whose commands arrive as frames.
    s["B-buffer"] = msg(b"Bb") + msg(b"Bb" + i32(65536)) + msg(b"Bb" + i32(1)) + msg(b"B+")
    commands = [b"BAH" + struct.pack(">hhb", -1, -1, 5), b"BAH" + struct.pack(">hhb", -1, -1, 4),
                b"BAH" + struct.pack(">hhb", -1, 9, 16), b"BAI" + struct.pack(">4hBBB", 0, 0, 63, 47, 0, 0, 1),
                b"BAG" + struct.pack(">hhb", -1, -1, 1), b"B+", b"BH", b"BC", b"BI", b"BT",
                b"Bn" + struct.pack(">ii", 0, 0) + b"shown.bmp\r", b"BM", b"BP", b"BY", b"BF", b"Bt", b"Bm",
                b"BZ", b"BR" + i32(0), b"BDI", b"BDH" + struct.pack(">hhb", -1, -1, 5), b"BDA", b"B-", b"YQ",
                b"\r"]
    s["B-terminal"] = msg(b"BS\x01") + port(b"".join(frame(c) for c in commands))
    s["B-terminal-quiet"] = msg(b"BS\x00") + port(frame(b"BAH" + struct.pack(">hhb", -1, -1, 3)) + frame(b"B+"))
    # Serial ports: settings refused on a network session, echo, query, a text out.
    s["C-port"] = (msg(b"Cb" + i32(9600) + b"\x08\x00\x01\x00\x00\r") + msg(b"CB" + i32(19200) + b"\r") +
                   msg(b"CE+\r") + msg(b"CE-\r") + msg(b"CQ\r") + msg(b"Cq\r") + msg(b"CXhello\r") + msg(b"CZ"))
    # Image sequence: folder, prefix, type, numbers, query and the sequence step.
    s["L-sequence"] = (msg(b"LD/images/\r") + msg(b"LPimg\r") + msg(b"LT.bmp\r") +
                       msg(b"LN" + u16(1) + u16(1) + u16(2) + u16(9) + u16(3)) + msg(b"LQ") + msg(b"LS") +
                       msg(b"LD/no/such/folder/\r") + msg(b"LQ"))
    # Result strings and tables of a product made first (handle 1, and the session's product).
    product = msg(b"PAone\r\r") + msg(b"PS" + i16(1) + b"\r")
    for letter, name in ((b"d", "Pd-strings"), (b"Z", "PZ-tables")):
        body = b""
        for selector in (1, -2):
            sel = i16(selector)
            body += (msg(b"P" + letter + sel + u16(0) + b"A") + msg(b"P" + letter + sel + u16(0) + b"Q") +
                     msg(b"P" + letter + sel + u16(1) + b"q") + msg(b"P" + letter + sel + u16(1) + b"S\"x\"\r") +
                     msg(b"P" + letter + sel + u16(1) + b"s" + b"\x00\x01\r") +
                     msg(b"P" + letter + sel + u16(1) + b"R") + msg(b"P" + letter + sel + u16(1) + b"c"))
        s[name] = product + body + msg(b"P" + letter + i16(-1) + u16(0) + b"Q") + msg(b"P" + letter + i16(7) + b"\r")
    # Product files and the flash: saved, listed, queried.
    s["PF-files"] = (product + msg(b"PFS\r") + msg(b"PFS\r" + i16(1)) + msg(b"YF") + msg(b"PFD") +
                     msg(b"PFS") + msg(b"PFX") + msg(b"YF") + msg(b"YA") + msg(b"YC"))
    return s


def main(argv):
    out = argv[0] if argv else os.path.join(HERE, "corpus", "terminal_command")
    os.makedirs(out, exist_ok=True)
    made = seeds()
    for name, data in made.items():
        with open(os.path.join(out, "group-" + name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(made), out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
