import ZOR.Sensor;

// Reads the disc the "Pos" tool found, publishes it as its own results, puts it into register
// memory for a PLC in several byte orders, and fails on the right half of the image.
public class DiscCheck {
    static Sensor Pos;
    static Sensor Me;

    public static void inspect() {
        double x = Pos.Frame$X;
        double y = Pos.Frame$Y;
        Me.Distance = x;
        Me.Point$Y = y;
        Me.Intensity = Pos.Result;
        String text = ZOR.System.concat("x=", ZOR.System.toString((int) x));
        Me.String = text;

        ZOR.System.RegisterWriteInteger(100, 0x01020304);
        ZOR.System.RegisterWriteInteger(104, 0x01020304, 1);
        ZOR.System.RegisterWriteInteger(108, 0x01020304, 2);
        ZOR.System.RegisterWriteLong(112, 0x0102030405060708L, 2);
        ZOR.System.RegisterWriteDouble(120, x);
        ZOR.System.RegisterWriteFloat(128, (float) y, 1);
        ZOR.System.RegisterWriteShort(132, (short) 0x0102, 1);
        ZOR.System.RegisterWriteString(136, text);
        // Below address 16 nothing is written: the refusal itself is stored.
        ZOR.System.RegisterWriteInteger(152, ZOR.System.RegisterWriteByte(15, (byte) 1));
        ZOR.System.RegisterWriteInteger(156, ZOR.System.RegisterReadInteger(104, 1));

        if (x > 400.0) {
            Me.Result = -5;
        }
    }
}
