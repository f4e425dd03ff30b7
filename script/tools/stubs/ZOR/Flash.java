// Compile-time stub of the camera's class Flash: never uploaded; made by make_stubs.py.
package ZOR;

public final class Flash {
    public Flash() {}
    public native int SaveRegs(int a0, int a1);
    public native int RestoreRegs();
}
