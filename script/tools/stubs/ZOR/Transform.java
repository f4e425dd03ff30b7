// Compile-time stub of the camera's class Transform: never uploaded; made by make_stubs.py.
package ZOR;

public final class Transform {
    private Transform() {}
    public native void SetName(java.lang.String a0);
    public native int CalibrateWithZorTarget();
    public native int CalibrateWithRegularGrid(float[] a0, float[] a1, float a2);
    public native int CalibrateWithLineArray();
    public native int CalibrateWithSensorData(float[] a0, float[] a1, float[] a2, float[] a3, int a4);
    public native void SetScaleWithRatio(java.lang.String a0, float a1);
    public native void SetScaleWithRatio(java.lang.String a0, float a1, float a2);
    public native void SetZPlane(float a0);
    public native void SetWorldOffset(float a0, float a1, float a2, float a3);
    public native void SetZPlaneActivation(int a0);
    public native void SetWorldOffsetActivation(int a0);
    public native void SetUnits(int a0);
    public native void SetTransformLevel(int a0);
    public native java.lang.String GetName();
    public native float[] GetCalibrationStats();
    public native float[] GetCalibrationResults();
    public native float[] GetZPlaneAndOffsets();
    public native int GetUnits();
    public native int GetCalibrationMode();
    public native float[] GetScaleParameters();
    public native float[] MapImageToWorld(float[] a0);
    public native float[] MapWorldToImage(float[] a0);
    public native void DeactivateScale();
    public native void ActivateScale();
    public native int GetTransformLevel();
    public native java.lang.String GetScaleUnitName();
}
