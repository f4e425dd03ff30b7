// Compile-time stub of the camera's class MBTransfer: never uploaded; made by make_stubs.py.
package ZOR;

public final class MBTransfer {
    public MBTransfer() {}
    public native int Connect(java.lang.String a0);
    public native int Close();
    public native int Write(int a0, int a1, int a2, int a3);
    public native int WriteRegister(int a0, int a1, int a2);
    public native int WriteCoil(int a0, int a1, int a2);
    public native int Read(int a0, int a1, int a2, int a3);
    public native int ReadInputRegs(int a0, int a1, int a2, int a3);
    public native int ReadCoils(int a0, int a1, int a2, int a3);
    public native int ReadInputDiscretes(int a0, int a1, int a2, int a3);
    public native int ReadStatus(int a0, int a1);
}
