import ZOR.Sensor;

public class WritesRegister {
    static Sensor Me;

    public static void inspect() {
        Me.Intensity = ZOR.System.RegisterWriteInteger(400, 5);
    }
}
