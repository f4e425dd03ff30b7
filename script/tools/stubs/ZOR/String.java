// Compile-time stub of the camera's class String: never uploaded; made by make_stubs.py.
package ZOR;

public final class String {
    public String() {}
    public String(byte[] a0) {}
    public native byte[] getBytes();
    public native char charAt(int a0);
    public native java.lang.String substring(int a0, int a1);
    public native int indexOf(java.lang.String a0);
    public native int toInteger();
    public native float toFloat();
    public native double toDouble();
    public native int compareTo(java.lang.String a0);
    public native int length();
}
