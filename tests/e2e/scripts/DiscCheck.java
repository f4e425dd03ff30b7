import ZOR.Sensor;

// Reads the disc the "Pos" tool found, publishes it as its own results and fails on the right half.
public class DiscCheck {
    static Sensor Pos;
    static Sensor Me;

    public static void inspect() {
        double x = Pos.Frame$X;
        double y = Pos.Frame$Y;
        Me.Distance = x;
        Me.Point$Y = y;
        Me.Intensity = Pos.Result;
        Me.String = ZOR.System.concat("x=", ZOR.System.toString((int) x));
        if (x > 400.0) {
            Me.Result = -5;
        }
    }
}
