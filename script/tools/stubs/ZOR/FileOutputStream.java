// Compile-time stub of the camera's class FileOutputStream: never uploaded; made by make_stubs.py.
package ZOR;

public final class FileOutputStream {
    public FileOutputStream(java.lang.String a0) {}
    public FileOutputStream(File a0) {}
    public native void write(byte a0);
    public native void write2(byte[] a0);
    public native void write3(byte[] a0, int a1, int a2);
    public native void close();
}
