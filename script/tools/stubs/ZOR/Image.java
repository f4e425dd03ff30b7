// Compile-time stub of the camera's class Image: never uploaded; made by make_stubs.py.
package ZOR;

public final class Image {
    public Image() {}
    public native int Acquire();
    public native int Inspect(Product a0);
    public native int Save();
    public native Window GetWindow();
    public native int SetWindow(Window a0);
    public native void SetAutoExposureParams(Window a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7);
    public native int Map(byte[] a0);
    public native int Map(byte[] a0, Window a1);
    public native int Threshold(int a0, int a1, int a2, int a3, int a4);
    public native int Threshold(Window a0, int a1, int a2, int a3, int a4, int a5);
    public native int Negate();
    public native int Negate(Window a0);
    public native int Erode(int a0, int a1, int a2, int a3);
    public native int Erode(Window a0, int a1, int a2, int a3, int a4);
    public native int Dilate(int a0, int a1, int a2, int a3);
    public native int Dilate(Window a0, int a1, int a2, int a3, int a4);
    public native int Filter(int[] a0);
    public native int Filter(Window a0, int[] a1);
    public native int Filter(double[] a0);
    public native int Filter(Window a0, double[] a1);
    public native int Subtract(Image a0);
    public native int Subtract(Image a0, Window a1);
    public native int Add(Image a0);
    public native int Add(Image a0, Window a1);
    public native int Copy(Image a0, Window a1, int a2, int a3);
    public native int Clear();
    public int ID;
    public int Handle;
    public int ExposureTime;
    public boolean AntiBloomingEnabled;
    public boolean IlluminationEnabled;
    public int AfterSyncDelay;
    public int Gain;
    public int DigitizingRate;
    public int X1;
    public int Y1;
    public int X2;
    public int Y2;
    public int ActiveStrobes;
    public java.lang.String ImageName;
    public int TriggerDelayType;
    public int DelayAfterTrigger;
    public int CountAfterTrigger;
    public int LineTriggerType;
    public int LineTriggerTime;
    public int LineTriggerCount;
}
