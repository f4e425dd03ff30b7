import ZOR.Sensor;

// The Sensor methods on another tool: statistics, time limits, outputs and a refused region record.
public class ToolMethods {
    static Sensor Src;
    static Sensor Me;

    public static void inspect() {
        int[] three = new int[3];
        int[] four = new int[4];
        int code = 0;
        if (Src.Stats(three)) {
            code = code | 1;
        }
        if (Src.Stats(four)) {
            code = code | 2;
        }
        if (Src.SetInspectionTimeout(60000)) {
            code = code | 4;
        }
        if (Src.GetInspectionTimeout() == 60000) {
            code = code | 8;
        }
        if (Src.GetNumOutputs() == 1) {
            code = code | 16;
        }
        if (Src.SetParams("0 6 1 0 0 0 0 0 0 51") == -75) {
            code = code | 32;
        }
        if (ZOR.System.GetSensorByName("Src") != null) {
            code = code | 64;
        }
        Me.Intensity = code;
    }
}
