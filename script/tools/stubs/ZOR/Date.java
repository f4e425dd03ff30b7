// Compile-time stub of the camera's class Date: never uploaded; made by make_stubs.py.
package ZOR;

public final class Date {
    public Date() {}
    public Date(long a0) {}
    public native boolean after(Date a0);
    public native boolean before(Date a0);
    public native int compareTo(Date a0);
    public native boolean equals(Date a0);
    public native long getTime();
    public native void setTime(long a0);
}
