import ZOR.Attribute;

// Reads class attributes through the web: its own Version, one it lacks, and those of the background
// script named in the query.
public class Attr {
    static void say(Attribute a, String value) {
        ZOR.System.Print(ZOR.System.concat(value, ZOR.System.concat("/", ZOR.System.toString(a.getErrorCode()))));
        ZOR.System.Print(";");
    }

    public static void main(String[] args) {
        ZOR.System.Print("Content-Type: text/plain\r\n\r\n");
        Attribute own = new Attribute("Version");
        say(own, own.getValue());
        say(own, own.getValue("Missing"));
        Attribute other = new Attribute("Version", args[1]);
        ZOR.System.Print(ZOR.System.concat(ZOR.System.toString(other.getErrorCode()), ";"));
        say(other, other.getValue());
        say(other, other.getValue("Mode", args[1]));
        ZOR.System.Print(ZOR.System.concat(other.getScriptName(), ZOR.System.concat(":", other.getName())));
    }
}
