import ZOR.Image;
import ZOR.Product;
import ZOR.Window;

// Acquires camera images, runs each processing operation on a fresh one and saves it to the image
// history; the id of each saved image goes to register 300 + 4k, the operation's answer to 400 + 4k
// and Save's to 600 + 4k; then it waits for the client's acknowledgement in register 292.
public class ImageOps {
    static Image fresh() {
        Image img = new Image();
        img.ExposureTime = 1234;
        img.Acquire();
        return img;
    }

    static void keep(int k, Image img, int answer) {
        ZOR.System.RegisterWriteInteger(300 + 4 * k, img.ID);
        ZOR.System.RegisterWriteInteger(400 + 4 * k, answer);
        ZOR.System.RegisterWriteInteger(600 + 4 * k, img.Save());
        // The client fetches it before the next one can push it out of the history.
        ZOR.System.RegisterWriteInteger(296, k + 1);
        for (int i = 0; i < 6000 && ZOR.System.RegisterReadInteger(292) != k + 1; i++) {
            ZOR.System.sleep(5);
        }
    }

    public static void main(String[] args) {
        Window win = new Window(5, 6, 40, 30);
        Window back = new Window(40, 30, 5, 6);
        Image src = fresh();
        Window w = src.GetWindow();
        ZOR.System.RegisterWriteInteger(500, w.X2);
        ZOR.System.RegisterWriteInteger(504, w.Y2);
        keep(0, src, src.Handle >= 0 ? src.ExposureTime : -1000);
        Image a = fresh();
        keep(1, a, a.Threshold(0, 255, 128, 100, 20));
        a = fresh();
        keep(2, a, a.Threshold(win, 10, 200, 77, 60, -1));
        a = fresh();
        keep(3, a, a.Negate(back));
        byte[] lut = new byte[256];
        for (int i = 0; i < 256; i++) {
            lut[i] = (byte) (i * 7 + 3);
        }
        a = fresh();
        keep(4, a, a.Map(lut));
        a = fresh();
        keep(5, a, a.Filter(new int[] {0, -1, 0, -1, 5, -1, 0, -1, 0}));
        a = fresh();
        keep(6, a, a.Filter(win, new double[] {0.1, 0.2, 0.1, 0.2, 0.4, 0.2, 0.1, 0.2, -0.15}));
        a = fresh();
        keep(7, a, a.Erode(1, 128, 0, 255));
        a = fresh();
        keep(8, a, a.Dilate(win, 2, 100, 10, 200));
        Image b = fresh();
        a = fresh();
        keep(9, a, a.Add(b));
        a = fresh();
        a.Negate();
        keep(10, a, a.Subtract(b, back));
        a = fresh();
        a.Clear();
        keep(11, a, a.Copy(b, new Window(10, 10, 30, 20), w.X2 - 13, w.Y2 - 7));
        // Refusals: nothing changes.
        a = fresh();
        int refused = a.Filter(new double[] {0, 0, 0, 0, 2000.0, 0, 0, 0, 0}) * 1000
                + a.Map(new byte[255]) * 100 + a.Copy(b, win, -1, 0) * 10 + a.Filter(new int[8]);
        keep(12, a, refused);
        Product p = ZOR.System.GetProduct("Ops");
        a = fresh();
        keep(13, a, p == null ? -1000 : a.Inspect(p));
        ZOR.System.RegisterWriteInteger(508, w.X1 + w.Y1);
        // A saved image is no longer held.
        ZOR.System.RegisterWriteInteger(288, src.Save() * 100 + src.Clear());
        ZOR.System.RegisterWriteInteger(296, 100);
    }
}
