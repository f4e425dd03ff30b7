import ZOR.Sensor;

public class LimitTooLong {
    static Sensor Src;

    public static void inspect() {
        Src.SetInspectionTimeout(60001);
    }
}
