import ZOR.Sensor;

// A non-finite distance fails the tool whatever result code the script set.
public class NanDistance {
    static Sensor Me;

    public static void inspect() {
        Me.Result = 3;
        Me.Distance = Double.NaN;
    }
}
