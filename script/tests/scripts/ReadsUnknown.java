import ZOR.Sensor;

// A Script tool publishes no "Contrast".
public class ReadsUnknown {
    static Sensor Src;

    public static void inspect() {
        double c = Src.Contrast;
    }
}
