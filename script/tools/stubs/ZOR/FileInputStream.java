// Compile-time stub of the camera's class FileInputStream: never uploaded; made by make_stubs.py.
package ZOR;

public final class FileInputStream {
    public FileInputStream(java.lang.String a0) {}
    public FileInputStream(File a0) {}
    public native int read();
    public native int read2(byte[] a0);
    public native int read3(byte[] a0, int a1, int a2);
    public native int skip(int a0);
    public native void close();
}
