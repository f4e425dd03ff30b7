// Compile-time stub of the camera's class Socket: never uploaded; made by make_stubs.py.
package ZOR;

public final class Socket {
    public Socket() {}
    public Socket(int a0) {}
    public native int Connect(java.lang.String a0, int a1);
    public native int Close();
    public native int Bind(int a0);
    public native int Listen();
    public native int Accept(Socket a0);
    public native int Send(byte[] a0);
    public native int Send(byte[] a0, int a1, int a2);
    public native int Recv(byte[] a0);
    public native int Recv(byte[] a0, int a1, int a2);
    public native int SendTo(java.lang.String a0, int a1, byte[] a2, int a3, int a4);
    public native int RecvFrom(byte[] a0, int a1, int a2);
    public int RecvTO;
    public int SendTO;
    public int ConnectTO;
}
