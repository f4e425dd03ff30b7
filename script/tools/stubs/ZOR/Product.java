// Compile-time stub of the camera's class Product: never uploaded; made by make_stubs.py.
package ZOR;

public final class Product {
    private Product() {}
    public native Product Next();
    public native short ID();
    public native boolean Stats(int[] a0);
    public native int SetExposure(int a0);
    public native int SetTransform(int a0);
    public native int GetExposure();
    public native int GetTransform();
    public native int SetGain(double a0);
    public native double GetGain();
    public native int SetActiveStrobes(int a0);
    public native int GetActiveStrobes();
    public native void SetAutoExposureParams(Window a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7);
    public native int Select();
    public native int SetWindow(int a0, int a1, int a2, int a3);
    public native int GetTriggerDelayType();
    public native int GetTriggerDelayValue();
    public native int SetTriggerDelay(int a0, int a1);
    public native int GetOutputDelayType();
    public native int GetOutputDelayValue();
    public native int SetOutputDelay(int a0, int a1);
    public native int GetLineTriggerType();
    public native int GetLineTriggerValue();
    public native int SetLineTrigger(int a0, int a1);
    public native int GetInspectionTimeoutType();
    public native int SetInspectionTimeoutType(int a0);
    public native int GetInspectionTimeout();
    public native int SetInspectionTimeout(int a0);
    public native Sensor GetSensor(java.lang.String a0);
    public java.lang.String Name;
}
