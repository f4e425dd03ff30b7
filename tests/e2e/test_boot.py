"""The emulator boots, answers the host window protocol on its control socket,
keeps its flash in a host file and ends cleanly on request."""
import os
import shutil
import signal
import socket
import stat
import tempfile
import time
import unittest

from emulator_harness import Emulator, query

FLASH_SIZE = 10 * 1024 * 1024


class BootTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="morvantis-boot-")
        self.emulators = []

    def tearDown(self):
        for e in self.emulators:
            e.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, *args, home=None):
        e = Emulator(home or self.home, *args)
        self.emulators.append(e)
        return e

    def boot_and_exit(self):
        """One run that starts up fully and ends on request."""
        e = self.start()
        e.wait_socket()
        e.wait_started()
        query(e.sock, 2)
        self.assertEqual(e.finish()[0], 0)

    def flash_path(self, name="ZORQ11"):
        return os.path.join(self.home, "Emulator Flash Files", "MorvantisEmulator-%s.flash" % name)

    def test_queries_and_exit_request(self):
        e = self.start()
        self.assertEqual(e.wait_socket(), 3246)
        self.assertEqual(stat.S_IMODE(os.stat(e.sock).st_mode), 0o600)
        self.assertEqual(query(e.sock, 1), 19)  # the default model ZOR_Q11
        e.wait_started()
        self.assertEqual(query(e.sock, 7), 0)  # unknown requests answer 0
        self.assertEqual(query(e.sock, "junk"), 0)
        self.assertEqual(os.path.getsize(self.flash_path()), FLASH_SIZE)

        t0 = time.monotonic()
        self.assertEqual(query(e.sock, 2), 0)
        status, err = e.finish()
        self.assertEqual(status, 0, err)
        self.assertLess(time.monotonic() - t0, 3.0)
        self.assertFalse(os.path.exists(e.sock))
        self.assertEqual(os.path.getsize(self.flash_path()), FLASH_SIZE)

    def test_signals_take_the_exit_path(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                e = self.start()
                e.wait_socket()
                e.wait_started()
                e.proc.send_signal(sig)
                status, err = e.finish()
                self.assertEqual(status, 0, err)
                self.assertFalse(os.path.exists(e.sock))

    def test_signal_while_starting(self):
        e = self.start()
        e.wait_socket()
        e.proc.send_signal(signal.SIGTERM)
        status, err = e.finish()
        self.assertEqual(status, 0, err)

    def test_command_line_model_and_port(self):
        cases = [
            (["Model=ZOR_Q12", "SystemTerminalPort=4000"], 22, 4000, "ZORQ12"),
            (["Model=zor_q12"], 19, 3246, "ZORQ11"),  # names are case-sensitive
            (["Model=NoSuchModel", "SystemTerminalPort=x"], 19, 0, "ZORQ11"),
            (["Model=KY_301", "Model=CorvaneFFD"], 512, 3246, "ZORFFD"),  # the last one counts
            (["Model=KY_301"], 1024, 3246, "KX301"),  # the symbology edition's list after the main one
        ]
        for args, model, port, flash in cases:
            with self.subTest(args=args):
                e = self.start(*args)
                self.assertEqual(e.wait_socket(), port)
                self.assertEqual(query(e.sock, 1), model)
                e.wait_started()
                self.assertEqual(os.path.getsize(self.flash_path(flash)), FLASH_SIZE)
                query(e.sock, 2)
                status, err = e.finish()
                self.assertEqual(status, 0)
                # An unknown name is answered with the list of valid ones.
                unknown = any(a in ("Model=zor_q12", "Model=NoSuchModel") for a in args)
                self.assertEqual("Unknown camera model" in err, unknown, err)
                if unknown:
                    self.assertIn("ZOR_Q12 (22)", err)

    def test_first_answers_are_final_and_started_means_listening(self):
        # Asked at once after start, the control socket answers the command line's port, never the
        # default; once the started flag is up, every service of the start-up accepts connections.
        for _ in range(10):
            e = self.start("SystemTerminalPort=4000", "DataLinkPort=4001", "Model=ZOR_Q12")
            self.assertEqual(e.wait_socket(timeout=60.0), 4000)
            self.assertEqual(query(e.sock, 1), 22)
            e.wait_started(timeout=60.0)
            for port in (4000, 4001, 502):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            query(e.sock, 2)
            self.assertEqual(e.finish()[0], 0)

    def test_restart_right_after_kill_9(self):
        # The kernel may drop a killed emulator's flash lock a little after the process is gone:
        # a restart at once must wait for it, not refuse.
        for i in range(30):
            e = self.start()
            e.wait_socket(timeout=60.0)
            e.wait_started(timeout=60.0)
            e.kill()
            self.assertEqual(e.proc.returncode, -signal.SIGKILL, "run %d" % i)
        e = self.start()
        e.wait_socket(timeout=60.0)
        e.wait_started(timeout=60.0)
        query(e.sock, 2)
        status, err = e.finish()
        self.assertEqual(status, 0, err)
        self.assertNotIn("in use by another emulator", err)

    def test_model_without_row_runs_without_flash(self):
        e = self.start("Model=ZOR_Q14")
        e.wait_socket()
        self.assertEqual(query(e.sock, 1), 3)  # nothing was selected
        e.wait_started()
        query(e.sock, 2)
        self.assertEqual(e.finish()[0], 0)
        self.assertFalse(os.path.exists(os.path.join(self.home, "Emulator Flash Files")))

    def test_flash_file_name_with_blank(self):
        folder = os.path.join(self.home, "my flash")
        os.mkdir(folder)
        for arg, path in [
            ('FlashFileName="%s/a b.flash"' % folder, os.path.join(folder, "a b.flash")),
            ("FlashFileName=%s/c d.flash" % folder, os.path.join(folder, "c d.flash")),
            ("FlashFileName=plain.flash", os.path.join(self.home, "Emulator Flash Files", "plain.flash")),
        ]:
            with self.subTest(arg=arg):
                e = self.start("Model=ZOR_Q12", arg)
                e.wait_socket()
                e.wait_started()
                self.assertEqual(os.path.getsize(path), FLASH_SIZE)
                query(e.sock, 2)
                self.assertEqual(e.finish()[0], 0)
        self.assertFalse(os.path.exists(self.flash_path("ZORQ12")))

    def test_flash_survives_restart(self):
        # A short flash file is taken and grown to the whole flash.
        os.makedirs(os.path.dirname(self.flash_path()))
        with open(self.flash_path(), "wb") as f:
            f.write(b"\xff" * 1000)
        self.boot_and_exit()
        with open(self.flash_path(), "rb") as f:
            first = f.read()
        self.assertEqual(len(first), FLASH_SIZE)
        self.assertNotEqual(first, b"\xff" * FLASH_SIZE)  # the flash store formatted it
        # A second run finds the flash as the first left it: nothing is
        # formatted again or lost.
        self.boot_and_exit()
        with open(self.flash_path(), "rb") as f:
            self.assertEqual(f.read(), first)

    def test_second_emulator_on_same_flash_is_refused(self):
        e = self.start()
        e.wait_socket()
        e.wait_started()
        other_home = tempfile.mkdtemp(prefix="morvantis-boot2-")
        try:
            second = self.start("FlashFileName=" + self.flash_path(), home=other_home)
            status, err = second.finish()
            self.assertNotEqual(status, 0)
            self.assertIn("in use by another emulator", err)
            self.assertNotIn("AddressSanitizer", err)
        finally:
            shutil.rmtree(other_home, ignore_errors=True)
        self.assertEqual(query(e.sock, 1), 19)  # the first one runs on
        query(e.sock, 2)
        self.assertEqual(e.finish()[0], 0)

    def test_unusable_flash_folder_ends_with_message(self):
        # A plain file where the flash folder should be: no folder can be made,
        # even by root.
        with open(os.path.join(self.home, "Emulator Flash Files"), "w") as f:
            f.write("not a folder")
        e = self.start()
        status, err = e.finish()
        self.assertNotEqual(status, 0)
        self.assertIn("cannot be opened", err)
        self.assertIn("cannot run without its flash file", err)
        self.assertNotIn("AddressSanitizer", err)
        self.assertFalse(os.path.exists(e.sock))

    def test_profile_ports_and_resource_library_check(self):
        with open(os.path.join(self.home, "MorvantisEmulator.INI"), "w") as f:
            f.write("[Ethernet]\nEmulatorSystemTerminalPort=4100\n")
        with open(os.path.join(self.home, "PvxEmulatorRes.dll"), "w") as f:
            f.write("ProductVersion=0.9\n")
        e = self.start()
        self.assertEqual(e.wait_socket(), 4100)
        e.wait_started()
        query(e.sock, 2)
        status, err = e.finish()
        self.assertEqual(status, 0, err)
        message = ("The version number of the localization DLL (PvxEmulatorRes.dll) does not match the "
                   "version number of the application.  The localization DLL version is 0.9.  The "
                   "application version number is 1.5.1.  The default language resources will be used.")
        self.assertEqual(err.count(message), 1, err)

        with open(os.path.join(self.home, "MorvantisEmulator.INI"), "a") as f:
            f.write("[Settings]\nIgnoreLocalizationVersion=1\n")
        e = self.start("SystemTerminalPort=4200")  # the command line wins over the profile
        self.assertEqual(e.wait_socket(), 4200)
        query(e.sock, 2)
        status, err = e.finish()
        self.assertEqual(status, 0, err)
        self.assertNotIn("localization DLL", err)

        # The library's own mismatch text is used, but only its "%s" places are filled.
        os.remove(os.path.join(self.home, "MorvantisEmulator.INI"))
        with open(os.path.join(self.home, "PvxEmulatorRes.dll"), "w") as f:
            f.write("ProductVersion=0.8\n62007=Mismatch %n%n%p %s/%s/%s/%s\n")
        e = self.start()
        e.wait_socket()
        query(e.sock, 2)
        status, err = e.finish()
        self.assertEqual(status, 0, err)
        self.assertIn("Mismatch %n%n%p PvxEmulatorRes.dll/0.8/1.5.1/\n", err)

    def test_crash_leaves_log(self):
        e = self.start()
        e.wait_socket()
        e.wait_started()
        e.proc.send_signal(signal.SIGSEGV)
        status, _ = e.finish()
        self.assertEqual(status, -signal.SIGSEGV)
        logs = os.listdir(os.path.join(self.home, "Log"))
        self.assertEqual(len(logs), 1, logs)
        self.assertRegex(logs[0], r"^MorvantisEmulator_CrashLog_\d{4}(_\d{1,2}){5}\.txt$")
        with open(os.path.join(self.home, "Log", logs[0]), newline="") as f:
            lines = f.read().split("\r\n")
        self.assertEqual(lines[0], "Morvantis Version 1.5.1 (Build 27062008)")
        self.assertRegex(lines[1], r"^\d{1,2}-\d{1,2}-\d{4} \d{1,2}:\d{1,2}:\d{1,2}$")
        self.assertTrue(lines[2].startswith("Signal 11 (SEGV)"), lines[2])


if __name__ == "__main__":
    unittest.main()
