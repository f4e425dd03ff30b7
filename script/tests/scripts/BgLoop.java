// A background script that runs until it is stopped, counting in register 300.
public class BgLoop {
    public static void main(String[] args) {
        int n = 0;
        while (true) {
            n = n + 1;
            ZOR.System.RegisterWriteInteger(300, n);
            ZOR.System.sleep(2);
        }
    }
}
