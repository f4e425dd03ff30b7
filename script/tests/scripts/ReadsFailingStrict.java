import ZOR.Sensor;

public class ReadsFailingStrict {
    static Sensor Src;
    static Sensor Me;

    public static void inspect() {
        Me.Distance = Src.Point$X;
    }
}
