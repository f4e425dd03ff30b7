"""The Date, Calendar and GregorianCalendar classes in the camera's VM, compared with Python's
zoneinfo and datetime for a table of instants and time zones (the harness run with TZ set): every
calendar field, and the ordering the comparisons give."""
import os
import unittest
from datetime import datetime
from zoneinfo import ZoneInfo

from scripts import Script

FIELDS = """
    static void p(String s) { ZOR.Test.out(s); }
    public static void main(String[] args) {
        for (int i = 0; i + 1 < args.length; i += 2) {
            long ms = (long) ZOR.Strings.toInteger(args[i]) * 1000L + ZOR.Strings.toInteger(args[i + 1]);
            ZOR.GregorianCalendar c = new ZOR.GregorianCalendar();
            c.setTime(new ZOR.Date(ms));
            String line = "";
            for (int f = -1; f <= 17; f++) {
                line = ZOR.System.concat(line, ZOR.System.concat(ZOR.System.toString(c.get(f)), " "));
            }
            p(line);
        }
    }
"""

COMPARE = """
    static void p(String s) { ZOR.Test.out(s); }
    static String b(boolean v) { return v ? "t" : "f"; }
    public static void main(String[] args) {
        for (int i = 0; i + 3 < args.length; i += 4) {
            ZOR.Date a = new ZOR.Date((long) ZOR.Strings.toInteger(args[i]) * 1000L + ZOR.Strings.toInteger(args[i + 1]));
            ZOR.Date d = new ZOR.Date((long) ZOR.Strings.toInteger(args[i + 2]) * 1000L + ZOR.Strings.toInteger(args[i + 3]));
            ZOR.GregorianCalendar ca = new ZOR.GregorianCalendar();
            ZOR.GregorianCalendar cd = new ZOR.GregorianCalendar();
            ca.setTime(a);
            cd.setTime(d);
            p(ZOR.System.concat(ZOR.System.toString(a.compareTo(d)), ZOR.System.concat(" ", ZOR.System.concat(
                ZOR.System.concat(b(a.after(d)), b(a.before(d))), ZOR.System.concat(b(a.equals(d)),
                ZOR.System.concat(b(ca.after(cd)), b(ca.before(cd))))))));
        }
    }
"""

SETTERS = """
    static void p(String s) { ZOR.Test.out(s); }
    static void n(int v) { p(ZOR.System.toString(v)); }
    public static void main(String[] args) {
        ZOR.GregorianCalendar c = new ZOR.GregorianCalendar();
        c.setTime(new ZOR.Date(1110456000000L));
        n(c.get(1));
        c.set(11, 5);
        n(c.get(11));
        n(c.get(1));
        c.set(-1, 9);
        c.set(17, 9);
        n(c.get(17));
        ZOR.GregorianCalendar built = new ZOR.GregorianCalendar(2005, 2, 10, 13, 30, 5);
        n(built.get(15));
        n(built.get(7));
        ZOR.GregorianCalendar later = new ZOR.GregorianCalendar();
        later.set(2030, 0, 1);
        n(later.after(built) ? 1 : 0);
        n(c.after(later) ? 1 : 0);
        ZOR.Date d = new ZOR.Date(5L);
        d.setTime(-7L);
        p(ZOR.System.toString(d.getTime()));
        ZOR.Date now = new ZOR.Date();
        p(ZOR.System.toString(now.getTime() % 1000L));
    }
"""

ZONES = ["UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe", "Pacific/Chatham",
         "America/Sao_Paulo"]

# Seconds and extra milliseconds: both sides of DST changes, leap days, year ends, time 0, times before
# 1970 (whole seconds are cut toward zero), the last second a 32-bit count holds.
INSTANTS = [(0, 0), (0, 999), (-1, -500), (-86400 * 400, 0), (-1, 0), (951782400, 0), (1110456000, 0),
            (1104537600, 0), (1111885200, 0), (1111881599, 0), (1130633999, 0), (1130634000, 250),
            (1130637600, 0), (1200000000, 0), (1330473600, 43210), (1483228799, 999), (1710054000, 0),
            (1711846800, 0), (1730595600, 0), (1735689600, 0), (2000000000, 0), (2147483647, 0)]


def expected_fields(seconds, tz):
    """The 17 fields the camera computes, as Python's zoneinfo sees the same second; outside fields 0."""
    t = datetime.fromtimestamp(seconds, ZoneInfo(tz))
    f = [0] * 17
    f[0] = 1 if t.hour > 12 else 0
    f[1] = t.day
    f[2] = (t.weekday() + 1) % 7
    f[4] = t.timetuple().tm_yday - 1
    f[5] = 3600000 if t.dst() else 0
    f[6] = 1
    f[7] = t.hour % 12 or 12
    f[8] = t.hour
    f[10] = t.minute
    f[11] = t.month - 1
    f[12] = t.second
    f[15] = t.year - 1900
    return [0] + f + [0]


def truncated_seconds(seconds, extra):
    ms = seconds * 1000 + extra
    return int(ms / 1000) if ms >= 0 else -((-ms) // 1000)


class TimeZone:
    def __init__(self, tz):
        self.tz = tz

    def __enter__(self):
        self.saved = os.environ.get("TZ")
        os.environ["TZ"] = self.tz

    def __exit__(self, *_):
        if self.saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = self.saved


class Dates(unittest.TestCase):
    def test_calendar_fields_follow_the_zone_rules(self):
        script = Script("Fields", "public class Fields {%s}" % FIELDS)
        args = [str(v) for instant in INSTANTS for v in instant]
        for tz in ZONES:
            with self.subTest(tz=tz), TimeZone(tz):
                out, result, _ = script.run_camera(*args)
                self.assertEqual(result, 1)
                self.assertEqual(len(out), len(INSTANTS))
                for (seconds, extra), line in zip(INSTANTS, out):
                    got = [int(v) for v in line.split()]
                    self.assertEqual(got, expected_fields(truncated_seconds(seconds, extra), tz),
                                     "%s at %d s %d ms" % (tz, seconds, extra))

    def test_comparisons_agree_with_the_ordering(self):
        script = Script("Compare", "public class Compare {%s}" % COMPARE)
        pairs = [((1, 0), (2, 0)), ((2, 0), (1, 0)), ((5, 5), (5, 5)), ((0, 1), (0, 0)),
                 ((4294967, 296), (0, 0)), ((-1000, 0), (1000, 0)), ((1700000000, 0), (1600000000, 0)),
                 ((0, 0), (2000000, 0))]
        args = [str(v) for a, d in pairs for v in a + d]
        out, result, _ = script.run_camera(*args)
        self.assertEqual(result, 1)
        for (a, d), line in zip(pairs, out):
            diff = (a[0] * 1000 + a[1]) - (d[0] * 1000 + d[1])
            low = (diff + 2 ** 31) % 2 ** 32 - 2 ** 31
            flags = "".join("t" if v else "f" for v in (diff > 0, diff < 0, low == 0, diff > 0, diff < 0))
            self.assertEqual(line, "%d %s" % (low, flags), (a, d))

    def test_setters_store_fields_alone(self):
        with TimeZone("UTC"):
            out, result, _ = Script("Setters", "public class Setters {%s}" % SETTERS).run_camera()
        self.assertEqual(result, 1)
        # 2005-03-10 12:00 UTC: day 10; month 5 as set while the day stays; outside indexes read 0; a
        # calendar built from fields computes them from its time 0 (1970) on the first get; the times
        # compared are those setTime gave (0 for both built ones).
        self.assertEqual(out[:8], ["10", "5", "10", "0", "70", "12", "0", "1"])
        self.assertEqual(out[8], "-7")
        self.assertEqual(out[9], "0", "a new Date holds whole seconds")


if __name__ == "__main__":
    unittest.main()
