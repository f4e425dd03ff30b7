// Compile-time stub: conversions of a String, which the converter turns into the camera's String
// methods (ZOR.Strings.toInteger(s) is s.toInteger() on the camera). Never uploaded.
package ZOR;

public final class Strings {
    private Strings() {}
    public static native int toInteger(java.lang.String s);
    public static native float toFloat(java.lang.String s);
    public static native double toDouble(java.lang.String s);
}
