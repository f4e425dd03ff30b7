// Compile-time stub of the camera's class File: never uploaded; made by make_stubs.py.
package ZOR;

public final class File {
    public File(java.lang.String a0) {}
    public native boolean mkdir();
    public native boolean isDirectory();
    public native boolean exists();
    public native boolean isFile();
    public native int length();
    public native boolean createNewFile();
    public native boolean _delete();
}
