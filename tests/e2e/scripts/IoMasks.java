// Applies the output and input masks a client put into register memory, and reports the output
// functions it then sees.
public class IoMasks {
    public static void inspect() {
        ZOR.System.SetOutputs(ZOR.System.RegisterReadLong(200), ZOR.System.RegisterReadLong(208));
        ZOR.System.SetInputs(ZOR.System.RegisterReadLong(216), ZOR.System.RegisterReadLong(224));
        ZOR.System.RegisterWriteLong(232, ZOR.System.GetOutputs());
    }
}
