import ZOR.Attribute;

// Binds an Attribute to the script named Page, waits until register 400 is set (meanwhile Page is
// deleted and made again under a new number), then looks the attribute up again both ways; the
// error codes go to registers 404 and 408 and the value found by name to 412.
public class Rebind {
    public static void main(String[] args) {
        Attribute a = new Attribute("Version", "Page");
        ZOR.System.RegisterWriteInteger(404, a.getErrorCode() + 100);
        while (ZOR.System.RegisterReadInteger(400) == 0) {
            ZOR.System.sleep(10);
        }
        a.getValue();
        ZOR.System.RegisterWriteInteger(404, a.getErrorCode());
        String value = a.getValue("Version", "Page");
        ZOR.System.RegisterWriteInteger(408, a.getErrorCode());
        ZOR.System.RegisterWriteString(412, value);
    }
}
