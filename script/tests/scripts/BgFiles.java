import ZOR.File;
import ZOR.FileInputStream;
import ZOR.FileOutputStream;

// Walks the File and stream classes over the flash file system and prints each answer; a ranged
// read past its array ends the run at the last line.
public class BgFiles {
    static void n(int v) {
        ZOR.System.Print(ZOR.System.concat(ZOR.System.toString(v), " "));
    }

    static void b(boolean v) {
        n(v ? 1 : 0);
    }

    public static void main(String[] args) {
        File dir = new File("/bgscripts");
        b(dir.exists());
        b(dir.isFile());
        b(dir.isDirectory());
        File made = new File("/made");
        b(made.mkdir());
        b(made.mkdir());
        b(made.isDirectory());
        b(made._delete());
        b(made.exists());
        FileOutputStream out = new FileOutputStream("/abc.bin");
        out.write((byte) 65);
        out.write((byte) 66);
        out.write((byte) 67);
        out.close();
        FileInputStream in = new FileInputStream("/abc.bin");
        n(in.read());
        n(in.read());
        n(in.read());
        n(in.read());
        in.close();
        File f = new File("/abc.bin");
        b(f.isFile());
        b(f.createNewFile());
        FileInputStream skipping = new FileInputStream(f);
        n(skipping.skip(2));
        byte[] two = new byte[2];
        n(skipping.read2(two));
        n(two[0]);
        skipping.close();
        b(f._delete());
        b(f.exists());
        File fresh = new File("/fresh.bin");
        b(fresh.createNewFile());
        n(fresh.length() > 0 ? 1 : 0);
        byte[] six = new byte[6];
        FileInputStream empty = new FileInputStream(fresh);
        n(empty.read3(six, 0, 6));
        n(empty.read3(six, 2, 5));
    }
}
