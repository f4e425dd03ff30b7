import ZOR.Sensor;

public class ElementWithoutArray {
    static Sensor Me;

    public static void inspect() {
        Me.IVal$set(3, 1);
    }
}
