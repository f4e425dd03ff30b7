"""The System natives against references nobody here wrote: Python's % formatting (the C library's
printf forms) for the number texts, numpy's orthogonal least squares for LineFit, and the exchange
sort's own definition for Sort."""
import math
import unittest

import numpy

from scripts import Script

PRELUDE = """
    static void p(String s) { ZOR.Test.out(s); }
"""

DOUBLES = ["0.1", "1e20", "-0.0", "0.5", "2.5", "0.125", "1.0 / 3", "4.9e-324", "1.7976931348623157e308",
           "123456789012345678.0", "-2.675", "1e-5", "100.0", "1e15", "1e16"]
SPECIAL = [("1e308 * 10", math.inf), ("-1e308 * 10", -math.inf)]
PRECISIONS = [0, 1, 2, 3, 6, 20]


def f32(x):
    """The nearest float, infinity beyond the range, as d2f gives it."""
    with numpy.errstate(over="ignore"):
        return float(numpy.float32(x))


class Formats(unittest.TestCase):
    def test_number_texts_are_printf_forms(self):
        lines, expected = [], []
        for text in DOUBLES + [s for s, _ in SPECIAL]:
            value = dict(SPECIAL).get(text, None)
            if value is None:
                value = eval(text.replace("1.0 / 3", "1.0/3"))
            # Times one read from the arguments, so javac folds nothing and -0.0 stays negative.
            v = "((%s) * (1 + args.length))" % text
            lines.append("p(ZOR.System.toString(%s));" % v)
            expected.append("%.15g" % value)
            lines.append("p(ZOR.System.toString((float) %s));" % v)
            expected.append("%.6g" % f32(value))
            for n in PRECISIONS:
                lines.append("p(ZOR.System.DoubleToString(%s, %d));" % (v, n))
                expected.append(("%%.%df" % n) % value)
        lines.append("p(ZOR.System.DoubleToString(3.14159 + args.length, -4));")
        expected.append("3")
        lines.append("p(ZOR.System.toString(-9223372036854775807L - 1 + args.length));")
        expected.append("-9223372036854775808")
        lines.append("p(ZOR.System.toString((short) (-12345 + args.length)));")
        expected.append("-12345")
        lines.append("p(ZOR.System.toString(true));")
        expected.append("true")
        body = "public static void main(String[] args) {\n%s\n}" % "\n".join(lines)
        out, result, _ = Script("Formats", "public class Formats {%s%s}" % (PRELUDE, body)).run_camera()
        self.assertEqual(result, 1)
        self.assertEqual(out, expected)


def run_program(name, body):
    return Script(name, "public class %s {%s%s}" % (name, PRELUDE, body)).run_camera()


class SortAndFit(unittest.TestCase):
    def test_sort_orders_indexes_by_value(self):
        values = [3.0, 1.0, 2.0, -5.5, 2.0, 1e9, 0.0]
        body = """
    static void show(int[] idx) {
        String s = "";
        for (int i = 0; i < idx.length; i++) s = ZOR.System.concat(ZOR.System.concat(s, ZOR.System.toString(idx[i])), " ");
        p(s);
    }
    public static void main(String[] args) {
        double[] v = {%s};
        int[] idx = new int[v.length];
        for (int i = 0; i < idx.length; i++) idx[i] = i;
        p(ZOR.System.toString(ZOR.System.Sort(v, idx)));
        show(idx);
        int[] shorter = {0, 1};
        p(ZOR.System.toString(ZOR.System.Sort(v, shorter)));
        show(shorter);
        int[] bad = {0, 1, 2, 3, 4, 5, 7};
        p(ZOR.System.toString(ZOR.System.Sort(v, bad)));
        show(bad);
        double[] three = {3, 1, 2};
        int[] order = {0, 1, 2};
        ZOR.System.Sort(three, order);
        show(order);
    }
""" % ", ".join(repr(v) for v in values)
        out, result, _ = run_program("Sorts", body)
        self.assertEqual(result, 1)
        # The exchange sort as its definition reads.
        idx = list(range(len(values)))
        for i in range(len(idx)):
            c = values[idx[i]]
            for j in range(i + 1, len(idx)):
                if c > values[idx[j]]:
                    idx[i], idx[j] = idx[j], idx[i]
                    c = values[idx[i]]
        self.assertEqual([values[k] for k in idx], sorted(values))
        self.assertEqual(out, ["true", " ".join(map(str, idx)) + " ", "false", "0 1 ", "false",
                               "0 1 2 3 4 5 7 ", "1 2 0 "])

    def fit(self, xs, ys, n, line_length=3):
        body = """
    public static void main(String[] args) {
        double[] xs = {%s};
        double[] ys = {%s};
        double[] line = new double[%d];
        line[0] = 9;
        p(ZOR.System.toString(ZOR.System.LineFit(xs, ys, %d, line)));
        for (int i = 0; i < line.length; i++) p(ZOR.System.toString(line[i]));
    }
""" % (", ".join(map(repr, xs)), ", ".join(map(repr, ys)), line_length, n)
        return run_program("Fits", body)

    def check_line(self, out, xs, ys):
        self.assertEqual(out[0], "true")
        a, b, c = (float(t) for t in out[1:4])
        # numpy: the orthogonal least-squares line is normal to the points' last principal axis.
        pts = numpy.column_stack([xs, ys])
        centre = pts.mean(axis=0)
        normal = numpy.linalg.svd(pts - centre)[2][-1]
        if normal[0] * a + normal[1] * b < 0:
            normal = -normal
        self.assertAlmostEqual(math.hypot(a, b), 1.0, places=9)
        self.assertAlmostEqual(a, normal[0], places=9)
        self.assertAlmostEqual(b, normal[1], places=9)
        self.assertAlmostEqual(c, -normal.dot(centre), places=6)

    def test_line_fit_equals_orthogonal_least_squares(self):
        xs, ys = [0.0, 1.0, 2.0, 3.5], [0.0, 1.0, 2.0, 3.5]
        out, result, _ = self.fit(xs, ys, 4)
        self.assertEqual(result, 1)
        self.check_line(out, xs, ys)
        a, b, c = (float(t) for t in out[1:4])
        self.assertAlmostEqual(abs(a), abs(b), places=12)
        self.assertAlmostEqual(c, 0.0, places=12)
        # Scattered points with an outlier; n beyond the arrays is cut to their length.
        xs = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
        ys = [1.0, 1.6, 2.4, 2.9, 3.2, 30.0, 4.4, 5.1]
        out, result, _ = self.fit(xs, ys, 50)
        self.assertEqual(result, 1)
        self.check_line(out, xs, ys)

    def test_line_fit_refusals(self):
        out, result, _ = self.fit([1.0, 2.0], [1.0, 2.0], 0)
        self.assertEqual((result, out), (1, ["false", "9", "0", "0"]))
        _, result, _ = self.fit([1.0, 2.0], [1.0, 2.0], 2, line_length=2)
        self.assertEqual(result, -28)


class Maths(unittest.TestCase):
    def test_rand_stays_in_range_and_maths_follow_the_c_library(self):
        body = """
    public static void main(String[] args) {
        int outside = 0, top = 0;
        double sum = 0;
        for (int i = 0; i < 20000; i++) {
            double r = ZOR.System.rand();
            if (r < 0 || r > 1) outside++;
            sum += r;
        }
        p(ZOR.System.toString(outside));
        p(ZOR.System.toString(sum > 9000 && sum < 11000));
        double x = 0.7 + args.length;
        p(ZOR.System.toString(ZOR.System.sin(x)));
        p(ZOR.System.toString(ZOR.System.cos(x)));
        p(ZOR.System.toString(ZOR.System.tan(x)));
        p(ZOR.System.toString(ZOR.System.asin(x)));
        p(ZOR.System.toString(ZOR.System.acos(x)));
        p(ZOR.System.toString(ZOR.System.atan(x)));
        p(ZOR.System.toString(ZOR.System.atan2(1.0, 0.0 + args.length)));
        p(ZOR.System.toString(ZOR.System.pow(x, 3.5)));
        p(ZOR.System.toString(ZOR.System.sqrt(2.0 + args.length)));
        p(ZOR.System.toString(ZOR.System.abs(-2147483647 - 1 + args.length)));
        p(ZOR.System.toString(ZOR.System.asin(2.0 + args.length) == ZOR.System.asin(2.0 + args.length)));
    }
"""
        out, result, _ = run_program("Maths", body)
        self.assertEqual(result, 1)
        x = 0.7
        expected = ["0", "true"] + ["%.15g" % v for v in (
            math.sin(x), math.cos(x), math.tan(x), math.asin(x), math.acos(x), math.atan(x),
            math.atan2(1.0, 0.0), math.pow(x, 3.5), math.sqrt(2.0))] + ["-2147483648", "false"]
        self.assertEqual(out, expected)


if __name__ == "__main__":
    unittest.main()
