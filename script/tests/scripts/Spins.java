public class Spins {
    public static void inspect() {
        int n = 0;
        while (true) {
            n = n + 1;
        }
    }
}
