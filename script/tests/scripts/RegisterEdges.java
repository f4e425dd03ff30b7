import ZOR.Sensor;

// The bounds of register memory as a script meets them; each check that holds sets one bit.
public class RegisterEdges {
    static Sensor Me;

    public static void inspect() {
        int size = 16384; // the smallest register memory, as the test sets it up
        int bits = 0;
        if (!ZOR.System.RegisterWriteInteger(size - 4, 7, 0)) {
            bits = bits | 1; // the last valid address is written (false: not refused)
        }
        if (ZOR.System.RegisterWriteInteger(size - 3, 7, 0)) {
            bits = bits | 2; // one past it is refused
        }
        if (ZOR.System.RegisterWriteByte(15, (byte) 1) == -1 && ZOR.System.RegisterWriteByte(16, (byte) 0) == 0) {
            bits = bits | 4;
        }
        byte[] five = new byte[5];
        five[2] = 9;
        if (ZOR.System.RegisterReadBytes(five, 2, 4, 100) == -1 && five[2] == 9) {
            bits = bits | 8; // offset + count past the buffer: nothing copied
        }
        if (ZOR.System.RegisterReadBytes(five, 1, 4, 0) == 0) {
            bits = bits | 16; // reads start at 0
        }
        five[0] = 65;
        five[1] = 66;
        if (ZOR.System.RegisterWriteBytes(five, 0, 2, 200) == 0 && ZOR.System.RegisterReadShort(200) == 0x4142) {
            bits = bits | 32;
        }
        if (ZOR.System.RegisterReadInteger(size - 2) == 0 && ZOR.System.RegisterWriteString(size - 3, "abc") == -1) {
            bits = bits | 64; // a read out of range gives 0; a text without room for its zero is refused
        }
        ZOR.System.RegisterWriteString(300, "abc");
        if (ZOR.System.RegisterReadString(300).charAt(2) == 'c' && ZOR.System.RegisterReadByte(303) == 0) {
            bits = bits | 128;
        }
        ZOR.System.RegisterWriteShort(310, (short) 0x0102, 2);
        ZOR.System.RegisterWriteShort(312, (short) -2, 1);
        if (ZOR.System.RegisterReadShort(310) == 0x0102 && ZOR.System.RegisterReadShort(312, 1) == -2) {
            bits = bits | 256; // a 16-bit value keeps its order under order 2; reads sign-extend
        }
        Me.Intensity = bits;
    }
}
