// The System natives a comparison program uses, for OpenJDK. Texts that Java formats as the camera
// does are made here; floating-point texts are handed to the test as their bits (between \u0001 and
// \u0002) so that the test formats them with the C library's printf forms.
package ZOR;

public final class System {
    private System() {}
    public static String concat(String a, String b) { return a + b; }
    public static String toString(boolean v) { return v ? "true" : "false"; }
    public static String toString(char v) { return String.valueOf(v); }
    public static String toString(int v) { return Integer.toString(v); }
    public static String toString(short v) { return Integer.toString(v); }
    public static String toString(long v) { return Long.toString(v); }
    public static String toString(float v) {
        return "\u0001F" + Integer.toHexString(Float.floatToRawIntBits(v)) + "\u0002";
    }
    public static String toString(double v) {
        return "\u0001D" + Long.toHexString(Double.doubleToRawLongBits(v)) + "\u0002";
    }
    public static String DoubleToString(double v, int n) {
        return "\u0001X" + Long.toHexString(Double.doubleToRawLongBits(v)) + "," + n + "\u0002";
    }
    public static double abs(double v) { return Math.abs(v); }
    public static int abs(int v) { return Math.abs(v); }
    public static double sqrt(double v) { return Math.sqrt(v); }
    public static double sin(double v) { return Math.sin(v); }
    public static double cos(double v) { return Math.cos(v); }
    public static double atan2(double y, double x) { return Math.atan2(y, x); }
    public static double pow(double a, double b) { return Math.pow(a, b); }
}
