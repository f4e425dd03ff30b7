import ZOR.Sensor;

// Reads a failing tool: its result code always, its point only once failing references are allowed.
public class ReadsFailing {
    static Sensor Src;
    static Sensor Me;

    public static void inspect() {
        Me.Intensity = Src.Result;
        ZOR.System.FailOnFailingReference = false;
        Me.Distance = Src.Point$X;
    }
}
