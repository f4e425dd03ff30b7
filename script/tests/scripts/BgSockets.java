import ZOR.Socket;

// Connects 40 sockets to the port args[0] and keeps them. Given a third argument, it then closes
// the first and writes into the register after args[1] whether a fresh socket connects (1, else
// 2). Register args[1] then holds 1000 plus the number that connected first; it holds its sockets
// until stopped.
public class BgSockets {
    public static void main(String[] args) {
        int port = ZOR.Strings.toInteger(args[0]);
        int register = ZOR.Strings.toInteger(args[1]);
        Socket[] keep = new Socket[40];
        int ok = 0;
        for (int i = 0; i < keep.length; i++) {
            keep[i] = new Socket();
            if (keep[i].Connect("127.0.0.1", port) == 0) {
                ok = ok + 1;
            }
        }
        if (args.length > 2) {
            keep[0].Close();
            Socket again = new Socket();
            ZOR.System.RegisterWriteInteger(register + 4, again.Connect("127.0.0.1", port) == 0 ? 1 : 2);
        }
        ZOR.System.RegisterWriteInteger(register, 1000 + ok);
        while (true) {
            ZOR.System.sleep(5);
        }
    }
}
