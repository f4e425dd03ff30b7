import ZOR.Product;

// What a script learns of its product; each fact that holds sets one bit in register 240, and the
// product's name goes to register 250.
public class ProductFacts {
    public static void inspect() {
        Product p = ZOR.System.GetInspectProduct();
        int bits = 0;
        if (p != null) {
            bits = bits | 1;
            ZOR.System.RegisterWriteString(250, p.Name);
            p.SetGain(0.2);
            if (p.GetGain() == 1.0) {
                bits = bits | 2;
            }
            int[] two = new int[2];
            int[] three = new int[3];
            if (!p.Stats(two) && p.Stats(three) && three[1] + three[2] >= 0) {
                bits = bits | 4;
            }
            if (p.GetSensor("Facts") != null && p.GetSensor("nobody") == null) {
                bits = bits | 8;
            }
            if (ZOR.System.GetProductById(p.ID()) != null && ZOR.System.GetProductById((short) 9999) == null) {
                bits = bits | 16;
            }
            if (ZOR.System.GetProduct(p.Name) != null && ZOR.System.GetFirstProduct() != null) {
                bits = bits | 32;
            }
            // Each setting changed is put back, so the inspections that follow run as before.
            int delayType = p.GetTriggerDelayType();
            int delay = p.GetTriggerDelayValue();
            p.SetTriggerDelay(2, 500);
            if (p.GetTriggerDelayType() == 2 && p.GetTriggerDelayValue() == 500) {
                bits = bits | 64;
            }
            p.SetTriggerDelay(delayType, delay);
            int outputType = p.GetOutputDelayType();
            int output = p.GetOutputDelayValue();
            if (p.SetOutputDelay(1, 10001) == -1 && p.SetOutputDelay(1, 10000) == 0 && p.GetOutputDelayValue() == 10000) {
                bits = bits | 128;
            }
            p.SetOutputDelay(outputType, output);
            if (p.SetInspectionTimeoutType(4) == 0 && p.SetTransform(5) == -2 && p.SetTransform(-1) == 0
                    && p.GetTransform() == -1) {
                bits = bits | 256;
            }
        }
        ZOR.System.RegisterWriteInteger(240, bits);
    }
}
