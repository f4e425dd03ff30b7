import ZOR.Sensor;

public class FailsWithCode {
    static Sensor Me;

    public static void inspect() {
        Me.Result = -5;
    }
}
