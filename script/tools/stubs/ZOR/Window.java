// Compile-time stub of the camera's class Window: never uploaded; made by make_stubs.py.
package ZOR;

public final class Window {
    public Window(int a0, int a1, int a2, int a3) {}
    public int X1;
    public int Y1;
    public int X2;
    public int Y2;
}
