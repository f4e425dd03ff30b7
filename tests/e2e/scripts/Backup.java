import ZOR.Flash;

// Saves or restores register memory with the Flash class, as the query asks, and prints the answers.
public class Backup {
    public static void main(String[] args) {
        ZOR.System.Print("Content-Type: text/plain\r\n\r\n");
        Flash flash = new Flash();
        if (args[1].compareTo("save") == 0) {
            ZOR.System.Print(ZOR.System.toString(flash.SaveRegs(12, 11)));
            ZOR.System.Print(ZOR.System.concat(" ", ZOR.System.toString(flash.SaveRegs(11, 20))));
            ZOR.System.Print(ZOR.System.concat(" ", ZOR.System.toString(flash.SaveRegs(100, 107))));
        } else {
            ZOR.System.Print(ZOR.System.toString(flash.RestoreRegs()));
        }
    }
}
