import ZOR.Product;
import ZOR.Window;

// Gives the product "Auto" its automatic exposure: the right half of the image measured at the median,
// aiming at the grey level 210; register 296 says it is done.
public class AutoExposure {
    public static void main(String[] args) {
        Product p = ZOR.System.GetProduct("Auto");
        if (p != null) {
            p.SetAutoExposureParams(new Window(320, 0, 639, 479), 82353, 50000, 3000, 9000, 100, 20000, 1);
        }
        ZOR.System.RegisterWriteInteger(296, p == null ? -1 : 1);
    }
}
