// Compile-time stub of the harness's own output native (registered by the script harness only).
package ZOR;

public final class Test {
    private Test() {}
    public static native void out(java.lang.String text);
}
