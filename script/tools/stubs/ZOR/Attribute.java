// Compile-time stub of the camera's class Attribute: never uploaded; made by make_stubs.py.
package ZOR;

public final class Attribute {
    public Attribute(java.lang.String a0) {}
    public Attribute(java.lang.String a0, java.lang.String a1) {}
    public native java.lang.String getValue();
    public native java.lang.String getValue(java.lang.String a0);
    public native java.lang.String getValue(java.lang.String a0, java.lang.String a1);
    public native java.lang.String getName();
    public native java.lang.String getScriptName();
    public native int getErrorCode();
}
