// Never returns: only the deadline ends it.
public class Spin {
    public static void inspect() {
        int n = 0;
        while (true) {
            n = n + 1;
        }
    }
}
