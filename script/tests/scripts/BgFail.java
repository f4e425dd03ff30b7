// A background script whose run fails: a division by zero on its fifth line.
public class BgFail {
    public static void main(String[] args) {
        int zero = args.length;
        int n = 7 / zero;
        ZOR.System.RegisterWriteInteger(300, n);
    }
}
