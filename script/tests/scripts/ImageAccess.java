import ZOR.Sensor;

public class ImageAccess {
    static Sensor Me;

    static void put(int k, int v) {
        ZOR.System.RegisterWriteInteger(600 + 4 * k, v);
    }

    static int yes(boolean b) {
        return b ? 1 : 0;
    }

    public static void inspect() {
        put(0, ZOR.System.Image(0, 0));
        put(1, ZOR.System.Image(31, 23));
        byte[][] win = new byte[2][3];
        put(2, ZOR.System.GetImageWindow(win, 12, 21, 10, 20));
        put(3, win[0][0] & 255);
        put(4, win[1][2] & 255);
        put(5, ZOR.System.GetImageWindow(new byte[1][3], 10, 20, 12, 21));
        byte[] line = new byte[8];
        line[7] = 9;
        put(6, ZOR.System.GetImageLine(line, 0, 0, 4, 0));
        for (int i = 0; i < 8; i++) {
            put(7 + i, line[i] & 255);
        }
        byte[] diag = new byte[12];
        put(15, ZOR.System.GetImageLine(new ZOR.Line(2, 3, 12, 8), diag));
        for (int i = 0; i < 12; i++) {
            put(16 + i, diag[i] & 255);
        }
        put(28, ZOR.System.GetImageLine(new byte[10], 2, 3, 12, 8));
        int[] r = new int[4];
        put(29, ZOR.System.ImageFocus(new ZOR.Window(0, 0, 31, 23), 10, 0, r));
        put(30, r[0]);
        put(31, r[1]);
        put(32, ZOR.System.ImageFocus(new ZOR.Window(0, 0, 31, 23), 10, 0, new int[3]));
        put(33, yes(ZOR.System.MarkImage(5, 5, (byte) 3)));
        put(34, yes(ZOR.System.MarkImagePoints(1, 1, new int[0], new int[] {1}, (byte) 3)));
        put(35, yes(ZOR.System.MarkImage(1, 1, new int[0], new int[0], (byte) 3)));
        put(36, yes(ZOR.System.MarkImage(0, 10, 6, 14, (byte) 7)));
        put(37, yes(ZOR.System.MarkImage(20, 5, new int[] {0, 5, 5}, new int[] {0, 0, 5}, (byte) 6)));
        put(38, yes(ZOR.System.MarkImagePoints(10, 10, new int[] {0, 2, 4}, new int[] {0, 0}, (byte) 8)));
        put(39, ZOR.System.GetImageID());
        ZOR.Image img = ZOR.System.InspectionImage();
        put(40, img.Handle);
        put(41, img.ID);
        put(42, ZOR.System.Image(32, 0));
    }
}
