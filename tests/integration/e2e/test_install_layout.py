"""`cmake --install` lays out one directory with both programs and what lies beside them."""

import configparser
import os
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("TARNWICK_BUILD_DIR", "")
INSTALL_DIR = os.environ.get("TARNWICK_INSTALL_FULL_DIR", "")  # on the target machine
PREFIX = os.environ.get("TARNWICK_INSTALL_PREFIX", "")
UNIT_DIR = os.environ.get("TARNWICK_SYSTEMD_UNIT_DIR", "")


class InstallLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (BUILD_DIR and INSTALL_DIR and PREFIX and UNIT_DIR):
            raise RuntimeError("the install locations must be handed in by CMake")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = cls.tmp.name
        env = dict(os.environ, DESTDIR=cls.root)
        cls.output = subprocess.run(["cmake", "--install", BUILD_DIR], env=env, check=True,
                                    capture_output=True, text=True).stdout
        cls.dir = cls.root + INSTALL_DIR

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def staged(self, path):
        return self.root + path

    def test_programs_and_openvpn_link_lie_side_by_side(self):
        for program in ("tarnwickvpn", "tarnwicksvc"):
            with self.subTest(program=program):
                path = os.path.join(self.dir, program)
                self.assertTrue(os.path.isfile(path), self.output)
                self.assertTrue(os.access(path, os.X_OK))
        link = os.path.join(self.dir, "openvpn")
        self.assertTrue(os.path.islink(link))
        self.assertEqual("/usr/sbin/openvpn", os.readlink(link))

    def test_pictures_icons_and_every_flag_of_flags_dat_are_there(self):
        for name in ("connected.png", "connecting.png", "disconnected.png", "tarnwick.png",
                     "splash.png", "busy.gif", "red.ico", "green.ico", "yellow.ico", "blue.ico"):
            with self.subTest(name=name):
                self.assertTrue(os.path.isfile(os.path.join(self.dir, name)), self.output)
        with open(os.path.join(self.dir, "flags.dat"), encoding="utf-8") as f:
            flags = [line.strip() for line in f if line.strip()]
        self.assertGreater(len(flags), 3)
        missing = [f for f in flags if not os.path.isfile(os.path.join(self.dir, f))]
        self.assertEqual([], missing)

    def test_unit_and_desktop_entry_name_the_installed_programs(self):
        unit = configparser.ConfigParser(interpolation=None)
        unit.read(self.staged(os.path.join(PREFIX, UNIT_DIR, "svTarnwick.service")))
        self.assertEqual("Tarnwick OpenVPN service", unit["Unit"]["Description"])
        self.assertEqual("notify", unit["Service"]["Type"])
        # Quoted, so systemd takes a path with spaces literally.
        self.assertEqual('"%s"' % os.path.join(INSTALL_DIR, "tarnwicksvc"),
                         unit["Service"]["ExecStart"])

        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(self.staged(os.path.join(PREFIX, "share/applications/tarnwickvpn.desktop")))
        desktop = entry["Desktop Entry"]
        self.assertEqual(os.path.join(INSTALL_DIR, "tarnwickvpn"), desktop["Exec"])
        self.assertTrue(os.path.isfile(self.staged(desktop["Icon"])))
        self.assertEqual(os.path.join(INSTALL_DIR, "tarnwickvpn"),
                         os.readlink(self.staged(os.path.join(PREFIX, "bin/tarnwickvpn"))))

    def test_nothing_for_tests_or_builds_is_installed(self):
        names = set(os.listdir(self.dir))
        self.assertFalse({n for n in names if n.endswith("_test") or n.endswith("_tests")})
        self.assertNotIn("render-art", names)


if __name__ == "__main__":
    unittest.main()
