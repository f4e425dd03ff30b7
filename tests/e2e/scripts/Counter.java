import ZOR.File;
import ZOR.FileInputStream;
import ZOR.FileOutputStream;

// A background script that counts on its own: it starts from the count its file holds, and on every
// step writes the count to register 200, to its file and to the debug console. While register 204
// is set it only idles, and says so in register 208, so that a client can stop it between steps.
public class Counter {
    public static void main(String[] args) {
        int n = 0;
        File file = new File("/counter.dat");
        if (file.isFile()) {
            FileInputStream in = new FileInputStream(file);
            for (int i = 0; i < 4; i++) {
                n = (n << 8) | in.read();
            }
            in.close();
        }
        while (true) {
            if (ZOR.System.RegisterReadInteger(204) != 0) {
                ZOR.System.RegisterWriteInteger(208, 1);
                ZOR.System.sleep(10);
                continue;
            }
            ZOR.System.RegisterWriteInteger(208, 0);
            n = n + 1;
            ZOR.System.RegisterWriteInteger(200, n);
            FileOutputStream out = new FileOutputStream("/counter.dat");
            out.write((byte) (n >> 24));
            out.write((byte) (n >> 16));
            out.write((byte) (n >> 8));
            out.write((byte) n);
            out.close();
            ZOR.System.DebugPrint(ZOR.System.concat("count ", ZOR.System.toString(n)));
            ZOR.System.sleep(50);
        }
    }
}
