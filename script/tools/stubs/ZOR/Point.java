// Compile-time stub of the camera's class Point: never uploaded; made by make_stubs.py.
package ZOR;

public final class Point {
    public Point(int a0, int a1) {}
    public int X;
    public int Y;
}
