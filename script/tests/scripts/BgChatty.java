// Prints without end: only whoever takes its output can end it.
public class BgChatty {
    public static void main(String[] args) {
        while (true) {
            ZOR.System.Print("0123456789");
        }
    }
}
