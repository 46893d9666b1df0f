#!/usr/bin/env python3
"""The layering checker catches what it is there to catch, on small trees and graphs made here."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


def write(root, path, text=""):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


class Includes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.src = os.path.join(self.dir.name, "src")
        write(self.src, "livephoto/StillMetadata.h")
        write(self.src, "platform/Files.h")
        write(self.src, "platform/photos/Local.h")

    def tearDown(self):
        self.dir.cleanup()

    def violations(self, text):
        write(self.src, "platform/photos/Check.cpp", text)
        return check_layers.include_violations(self.src)

    def test_table(self):
        cases = [
            ('#include "livephoto/StillMetadata.h"\n', 1),
            ("#include <livephoto/StillMetadata.h>\n", 1),
            ('#include "../../livephoto/StillMetadata.h"\n', 1),
            ('  #  include "livephoto/StillMetadata.h"\n', 1),
            ('#include "platform/Files.h"\n', 0),
            ('#include "Local.h"\n', 0),
            ("#include <vector>\n#include <gtk/gtk.h>\n", 0),
            ('#include "livephoto/Missing.h"\n', 0),  # nothing under src/ by that name
            ('// #include "livephoto/StillMetadata.h"\n', 0),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                found = self.violations(text)
                self.assertEqual(len(found), expected, found)
                if expected:
                    self.assertIn("platform/photos/Check.cpp:1", found[0])

    def test_headers_count_too(self):
        write(self.src, "platform/media/Movie.h", '#pragma once\n#include "livephoto/StillMetadata.h"\n')
        found = check_layers.include_violations(self.src)
        self.assertEqual(found, ["platform/media/Movie.h:2: includes livephoto/StillMetadata.h "
                                 "(livephoto/StillMetadata.h)"])


DOT = """digraph "Lumo" {
node [ fontsize = "12" ];
    "node0" [ label = "lumo_platform", shape = octagon ];
    "node1" [ label = "lumo_photos", shape = octagon ];
    "node2" [ label = "lumo_livephoto", shape = octagon ];
    "node3" [ label = "lumo_save", shape = octagon ];
    "node4" [ label = "PkgConfig::SQLITE3", shape = pentagon ];
    "node1" -> "node0"  // lumo_photos -> lumo_platform
    "node1" -> "node4"  // lumo_photos -> PkgConfig::SQLITE3
    "node2" -> "node0"  // lumo_livephoto -> lumo_platform
    "node3" -> "node2"  // lumo_save -> lumo_livephoto
%s
}
"""


class Libraries(unittest.TestCase):
    def graph(self, extra):
        with tempfile.NamedTemporaryFile("w", suffix=".dot", delete=False) as f:
            f.write(DOT % extra)
        try:
            return check_layers.read_graph(f.name)
        finally:
            os.unlink(f.name)

    def test_reads_only_the_libraries(self):
        graph = self.graph("")
        self.assertEqual(graph["lumo_photos"], {"lumo_platform"})
        self.assertNotIn("PkgConfig::SQLITE3", graph)

    def test_table(self):
        platform = {"lumo_platform", "lumo_photos"}
        cases = [
            ("", []),
            ('    "node2" -> "node1"  // lumo_livephoto -> lumo_photos', []),
            ('    "node1" -> "node2" [ style = dotted ] // lumo_photos -> lumo_livephoto',
             ["platform library lumo_photos links lumo_livephoto, which is not a platform library"]),
            ('    "node1" -> "node2" [ style = dotted ]\n    "node2" -> "node1"',
             ["libraries form a cycle: lumo_livephoto <-> lumo_photos",
              "platform library lumo_photos links lumo_livephoto, which is not a platform library"]),
            ('    "node2" -> "node3"  // lumo_livephoto -> lumo_save',
             ["libraries form a cycle: lumo_livephoto <-> lumo_save"]),
            ('    "node3" -> "node3"', ["libraries form a cycle: lumo_save"]),
        ]
        for extra, expected in cases:
            with self.subTest(extra=extra):
                found = check_layers.library_violations(self.graph(extra), platform)
                self.assertEqual(found, expected)

    def test_platform_libraries_come_from_the_platform_folder(self):
        with tempfile.TemporaryDirectory() as d:
            write(d, "platform/CMakeLists.txt", "add_library(lumo_platform STATIC ${x})\n")
            write(d, "platform/photos/CMakeLists.txt", "add_library( lumo_photos STATIC a.cpp)\n")
            write(d, "save/CMakeLists.txt", "add_library(lumo_save STATIC a.cpp)\n")
            self.assertEqual(check_layers.platform_libraries(d), {"lumo_platform", "lumo_photos"})


if __name__ == "__main__":
    unittest.main()
