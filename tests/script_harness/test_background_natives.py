"""The natives a background script meets outside an inspection, run in the harness (a background
run without owner): the priority's range, the waits without an input counter, sleep against the
clock, Inspect without an enabled system, and the lookups that only a tool's run answers."""
import unittest

from scripts import Script

BODY = """
    static void p(String s) { ZOR.Test.out(s); }
    static void n(int v) { p(ZOR.System.toString(v)); }
    public static void main(String[] args) {
        n(ZOR.System.SetPriority(5));
        n(ZOR.System.SetPriority(-1));
        n(ZOR.System.SetPriority(2));
        int start = ZOR.System.clock();
        ZOR.System.sleep(25);
        int slept = ZOR.System.clock() - start;
        p(slept >= 25 ? "slept" : ZOR.System.toString(slept));
        ZOR.System.sleep(-3);
        n(ZOR.System.Inspect() ? 1 : 0);
        p(ZOR.System.GetSensorByName("Any") == null ? "no tool" : "tool");
        p(ZOR.System.GetSensorById((short) 1) == null ? "no tool" : "tool");
        n(ZOR.System.RegisterWriteInteger(15, 1));
        n(ZOR.System.RegisterReadInteger(-4));
    }
"""


class BackgroundNatives(unittest.TestCase):
    def test_background_run_answers(self):
        out, result, _ = Script("Background", "public class Background {%s}" % BODY).run_camera()
        self.assertEqual(result, 1)
        self.assertEqual(out, ["-2", "-2", "0", "slept", "0", "no tool", "no tool", "-1", "0"])


if __name__ == "__main__":
    unittest.main()
