// Compile-time stub of the camera's class GregorianCalendar: never uploaded; made by make_stubs.py.
package ZOR;

public final class GregorianCalendar {
    public GregorianCalendar() {}
    public GregorianCalendar(int a0, int a1, int a2) {}
    public GregorianCalendar(int a0, int a1, int a2, int a3, int a4) {}
    public GregorianCalendar(int a0, int a1, int a2, int a3, int a4, int a5) {}
    public native boolean after(GregorianCalendar a0);
    public native boolean before(GregorianCalendar a0);
    public native int get(int a0);
    public native void set(int a0, int a1);
    public native void set(int a0, int a1, int a2);
    public native void set(int a0, int a1, int a2, int a3, int a4);
    public native void set(int a0, int a1, int a2, int a3, int a4, int a5);
    public native void setTime(Date a0);
}
