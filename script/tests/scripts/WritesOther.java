import ZOR.Sensor;

public class WritesOther {
    static Sensor Src;

    public static void inspect() {
        Src.Angle = 1.0;
    }
}
