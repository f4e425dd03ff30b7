"""The client example of README.md, run as a newcomer would copy it: it must create a product, trigger
an inspection and print the result string the data link sends."""
import os
import re
import subprocess
import sys
import unittest

from emulator_harness import ROOT, EmulatorHome, SharedEmulator


def readme_example():
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    section = text[text.index("## Connect a client"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


class ReadmeExample(SharedEmulator, unittest.TestCase):
    home_type = EmulatorHome

    def test_the_example_prints_the_result_string(self):
        run = subprocess.run([sys.executable, "-c", readme_example()], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.strip(), repr(b"hello from the camera\n"))


if __name__ == "__main__":
    unittest.main()
