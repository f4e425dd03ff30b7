// A background script's entry only: the Script tool finds nothing to run.
public class NoInspect {
    public static void main(String[] args) {
    }
}
