import ZOR.Sensor;

public class ReadsOwn {
    static Sensor Me;

    public static void inspect() {
        double d = Me.Distance;
    }
}
