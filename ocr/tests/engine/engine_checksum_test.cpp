/*
 * Checks the engine's built-in check-character functions from two sides. Worked strings with known
 * answers come first, then random strings whose exact return values must equal those of a separate
 * Python version of the same formulas. Both tests go through one helper that turns text into the
 * engine's pair list and calls the function chosen by identifier. The random test writes its cases
 * to a scratch file, runs the script once over the whole file and matches the printed numbers to
 * the cases by position, so both sides must keep the same order.
 */
#include "ocr/engine/ocr_checksum.h"
#include "ocr/tests/engine/engine_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t kIdentifiers[] = {1, 2, 3, 4, 5, 426, 2583, 26436};

// Returns the function's own code, where 0 is a pass. The value -999 marks an identifier without a
// function, so a failed lookup cannot be mistaken for a pass or for the -1 of a refused string.
int Check(int32_t identifier, const std::string& text) {
    std::vector<OcrCheckPair> pairs;
    for (char c : text)
        pairs.push_back({uint8_t(c), 1});
    const OcrChecksumFunction function = OcrBuiltInChecksum(identifier);
    return function ? function(int32_t(pairs.size()), pairs.data()) : -999;
}

// Appends the character that makes the mod-59 residue 0.
std::string CompleteMod59(std::string text) {
    // After a valid prefix the running value is 0 to 58 and the last character adds 0 to 58, so
    // exactly one character from space to 'Z' brings the residue to 0. For an empty text that is
    // the space.
    for (int c = 32; c < 127; ++c)
        if (OcrMod59Residue((text + char(c)).c_str()) == 0)
            return text + char(c);
    // Reached when the text already holds a character outside the alphabet, such as a lower-case
    // letter: no ending helps then, and the returned string still fails.
    return text + '?';
}

} // namespace

TEST(EngineChecksum, WorkedExamples) {
    struct Case {
        int32_t identifier;
        std::string text;
        bool passes;
    };
    const std::string twelve = CompleteMod59("AB12CD34EF5");
    const Case cases[] = {
        {5, "!AB", true},    // sum 0x21: low nibble 1 ('A'), high nibble 2 ('B')
        {5, "!BA", false},   // nibbles swapped
        {5, "ABCFP", true},  // letters count 1..26: sum 6, high nibble 0 is 'P'
        {5, "ABCFQ", false}, // 'Q' lies outside 'A'..'P'
        {4, " ", true},      // a single character: its code less 32
        {4, "!", false},          {4, "", false},
        {4, "a", false}, // beyond 'Z': outside the alphabet
        {1, twelve, true},        {1, twelve.substr(0, 11), false},
        {1, twelve + "0", false}, {2, twelve, false}, // identifier 2 wants 18 characters
        {4, twelve, true},        {3, "00", true},
        {3, "R2", true},    // T3: R 1 + 2 x ('2' 17) = 35
        {3, "1R", false},   // 15 + 2 x 1
        {2583, "ZI", true}, // places: Z 34 + 2 x (I 18) = 70
        {2583, "Z0", false},      {26436, "00", true},
        {26436, "ZI", true},                          // Z 35 + (2 x 18 reaches 36: plus 1) 37 = 72
        {26436, "0I", false},     {426, "ZI", true},  // Z 33 + (2 x 17 reaches 34: plus 1) 35 = 68
        {426, "ZH", false},       {426, "0B", false}, // 'B' is outside its alphabet
        {426, "0N", false},       {426, "0", false},  // fewer than two characters
    };
    for (const Case& c : cases) {
        // Failures differ in value: a wrong residue, -1 or 1. The table therefore records only
        // whether the code is 0.
        const int rc = Check(c.identifier, c.text);
        EXPECT_EQ(rc == 0, c.passes) << c.identifier << " '" << c.text << "' gave " << rc;
    }
    // Lengths other than the identifier's fail without computing.
    EXPECT_EQ(Check(1, "            "), 0); // twelve spaces: residue 0
    // Eleven or thirteen spaces would also leave residue 0, so the -1 can come only from the
    // length.
    EXPECT_EQ(Check(1, "           "), -1);
    EXPECT_EQ(Check(1, "             "), -1);
    // Lower case is outside every alphabet.
    for (int32_t identifier : {3, 426, 2583, 26436})
        EXPECT_EQ(Check(identifier, "0a"), -1) << identifier;
    EXPECT_EQ(OcrBuiltInChecksum(6), nullptr);
    EXPECT_EQ(OcrBuiltInChecksum(-1), nullptr);
}

// An independent reading of the formulas in Python over random strings: residues, not only pass or
// fail, must agree.
TEST(EngineChecksum, AgreesWithPythonReference) {
    EngineScratch scratch;
    // The fixed seed gives the same strings on every run, so a reported mismatch can be repeated.
    std::mt19937 random(68);
    // The first 36 characters are the digits and capitals. Two rounds in three draw from those
    // alone; the third draws from the whole pool and so brings in lower case, the space and
    // punctuation.
    const std::string pool = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabz !-./";
    std::ostringstream input;
    std::vector<std::pair<int32_t, std::string>> cases;
    for (int32_t identifier : kIdentifiers) {
        for (int k = 0; k < 300; ++k) {
            const int32_t length = int32_t(random() % 20);
            std::string text;
            for (int32_t i = 0; i < length; ++i)
                text += pool[random() % (k % 3 == 0 ? pool.size() : 36)];
            // Random text rarely has the right length and residue for identifiers 1 and 2, so
            // every fourth string is completed. Text shorter than the cut stays short: 5
            // characters become 6, and the expected answer is then -1.
            if (identifier <= 2 && k % 4 == 0)
                text = CompleteMod59(text.substr(0, identifier == 1 ? 11 : 17));
            cases.emplace_back(identifier, text);
            input << identifier << ' ';
            // Characters travel as hexadecimal codes because a space in the text would confuse the
            // script's splitting of the line. The switch back to decimal matters, since the next
            // identifier goes through the same stream.
            for (char c : text)
                input << std::hex << int(uint8_t(c)) << std::dec << ',';
            input << '\n';
        }
    }
    const std::string written = input.str();
    ASSERT_TRUE(WriteBytes(scratch.File("cases.txt"), std::vector<uint8_t>(written.begin(), written.end())));
    const std::string out = RunPython(scratch, R"(
import sys
A35 = "0123456789ABCDEFGHIJKLMNPQRSTUVWXYZ"
A34 = "0123456789ACDEFGHIJKLMOPQRSTUVWXYZ"
A36 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
T3 = dict(zip("0123456789", [0, 15, 17, 29, 11, 33, 19, 21, 8, 2]))
T3.update(dict(A=7, B=25, C=20, D=22, E=9, F=30, G=3, H=6, I=27, J=16, K=24, L=4, M=34, N=12, P=32,
               Q=18, R=1, S=14, T=13, U=26, V=5, W=31, X=28, Y=23, Z=10))

def mod59(s):
    # codes outside ' '..'Z' would let the single subtraction run away: outside the alphabet
    if not s or any(not (32 <= ord(c) <= 90) for c in s): return -1
    n = ord(s[0]) - 32
    for c in s[1:]:
        for _ in range(3):
            n = n * 2
            if n >= 59: n -= 59
        n += ord(c) - 32
        if n > 58: n -= 59
    return n

def weighted(s, value):
    if len(s) < 2 or any(c not in A35 for c in s): return -1
    return (sum(value(c) for c in s[0::2]) + 2 * sum(value(c) for c in s[1::2])) % 35

def doubling(s, alphabet, m):
    if len(s) < 2 or any(c not in alphabet for c in s): return -1
    total = 0
    for i, c in enumerate(s):
        v = alphabet.index(c)
        total += v if i % 2 == 0 else (2 * v + (1 if 2 * v >= m else 0))
    return total % m

def additive(s):
    if len(s) < 2: return 1
    t = 0
    for c in s[:-2]:
        t = (t + (ord(c) - 64 if "A" <= c <= "Z" else ord(c))) % 256
    lo, hi = s[-2], s[-1]
    if not ("A" <= lo <= "P" and "A" <= hi <= "P"): return 1
    return 0 if (ord(lo) % 16 == t % 16 and ord(hi) % 16 == t // 16) else 1

funcs = {1: lambda s: mod59(s) if len(s) == 12 else -1, 2: lambda s: mod59(s) if len(s) == 18 else -1,
         3: lambda s: weighted(s, lambda c: T3[c]), 4: mod59, 5: additive,
         426: lambda s: doubling(s, A34, 34), 2583: lambda s: weighted(s, A35.index),
         26436: lambda s: doubling(s, A36, 36)}
for line in open(sys.argv[1] + "/cases.txt"):
    ident, hexes = line.split(" ", 1)
    s = "".join(chr(int(h, 16)) for h in hexes.strip().split(",") if h)
    print(funcs[int(ident)](s))
)");
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the output begins with FAILED.
    ASSERT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    std::istringstream results(out);
    int passed = 0;
    for (const auto& [identifier, text] : cases) {
        int expected = 0;
        // Stops at the first missing number; going on would compare the remaining cases with
        // nothing.
        ASSERT_TRUE(results >> expected);
        EXPECT_EQ(Check(identifier, text), expected) << identifier << " '" << text << "'";
        passed += expected == 0;
    }
    EXPECT_GT(passed, 30); // the completed strings and the short alphabets make some pass
}
