import ZOR.Sensor;

// The tool others read: a point and a failing result code.
public class Source {
    static Sensor Src;

    public static void inspect() {
        Src.Point$X = 12.5;
        Src.Result = -3;
    }
}
