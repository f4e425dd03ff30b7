// Prints its arguments and posts each to the debug console.
public class BgPrint {
    public static void main(String[] args) {
        for (int i = 0; i < args.length; i++) {
            ZOR.System.Print(args[i]);
            ZOR.System.DebugPrint(args[i]);
        }
    }
}
