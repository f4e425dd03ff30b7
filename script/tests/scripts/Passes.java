import ZOR.Sensor;

// Returns without a result code, after publishing a few results of its own.
public class Passes {
    static Sensor Me;

    public static void inspect() {
        Me.Intensity = 7;
        Me.Frame$Angle = 90.0;
        Me.Point$X = 3.5;
        Me.String = "done";
    }
}
