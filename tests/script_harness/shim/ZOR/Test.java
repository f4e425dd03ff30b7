// The harness's output native for OpenJDK: one line per call.
package ZOR;

public final class Test {
    private Test() {}
    public static void out(String text) {
        java.lang.System.out.println(text);
    }
}
