// Answers a web request with its own header lines and a body naming each argument it was given; run
// from a page's include (its first argument is then its own name) it prints the body alone.
public class Page {
    public static void main(String[] args) {
        if (args.length > 0 && args[0].compareTo("GET") == 0) {
            ZOR.System.Print("Content-Type: text/plain\r\n\r\n");
        }
        ZOR.System.Print("page");
        for (int i = 0; i < args.length; i++) {
            ZOR.System.Print(ZOR.System.concat(" ", args[i]));
        }
        ZOR.System.Print("\n");
    }
}
