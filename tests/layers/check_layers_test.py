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
        write(self.src, "livephoto/LivePhotoExport.h")
        write(self.src, "platform/Files.h")
        write(self.src, "media/image/Exif.h")
        write(self.src, "photos/PhotoLibrary.h")
        write(self.src, "app/MediaModule.h")

    def tearDown(self):
        self.dir.cleanup()

    def violations(self, path, text):
        write(self.src, path, text)
        return check_layers.include_violations(self.src)

    def test_table(self):
        # (the including file, its text, how many violations)
        cases = [
            ("photos/Check.cpp", '#include "livephoto/LivePhotoExport.h"\n', 1),
            ("photos/Check.cpp", "#include <livephoto/LivePhotoExport.h>\n", 1),
            ("photos/Check.cpp", '#include "../livephoto/LivePhotoExport.h"\n', 1),
            ("photos/Check.cpp", '  #  include "livephoto/LivePhotoExport.h"\n', 1),
            ("photos/Check.cpp", '#include "platform/Files.h"\n', 0),
            ("photos/Check.cpp", '#include "media/image/Exif.h"\n', 0),
            ("photos/Check.cpp", '#include "PhotoLibrary.h"\n', 0),
            ("photos/Check.cpp", "#include <vector>\n#include <gtk/gtk.h>\n", 0),
            ("photos/Check.cpp", '#include "livephoto/Missing.h"\n', 0),  # nothing by that name
            ("photos/Check.cpp", '// #include "livephoto/LivePhotoExport.h"\n', 0),
            ("media/movie/Check.cpp", '#include "photos/PhotoLibrary.h"\n', 1),
            ("media/movie/Check.cpp", '#include "media/image/Exif.h"\n', 0),
            ("platform/ui/Check.cpp", '#include "media/image/Exif.h"\n', 1),
            ("platform/ui/Check.cpp", '#include "../Files.h"\n', 0),
            ("livephoto/Check.cpp", '#include "photos/PhotoLibrary.h"\n', 0),
            ("livephoto/Check.cpp", '#include "app/MediaModule.h"\n', 1),
            ("app/Check.cpp", '#include "livephoto/LivePhotoExport.h"\n', 0),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path, text=text):
                found = self.violations(path, text)
                os.unlink(os.path.join(self.src, path))
                self.assertEqual(len(found), expected, found)
                if expected:
                    self.assertIn(path + ":1", found[0])

    def test_headers_count_too(self):
        write(self.src, "media/movie/Movie.h", '#pragma once\n#include "livephoto/LivePhotoExport.h"\n')
        found = check_layers.include_violations(self.src)
        self.assertEqual(found, ["media/movie/Movie.h:2: includes livephoto/LivePhotoExport.h "
                                 "(livephoto/LivePhotoExport.h)"])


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
        layers = {"lumo_platform": 0, "lumo_photos": 2, "lumo_livephoto": 3, "lumo_save": 3}
        cases = [
            ("", []),
            ('    "node2" -> "node1"  // lumo_livephoto -> lumo_photos', []),
            ('    "node1" -> "node2" [ style = dotted ] // lumo_photos -> lumo_livephoto',
             ["photos library lumo_photos links lumo_livephoto, a library of the subsystem "
              "layer above it"]),
            ('    "node0" -> "node1"  // lumo_platform -> lumo_photos',
             ["libraries form a cycle: lumo_photos <-> lumo_platform",
              "platform library lumo_platform links lumo_photos, a library of the photos layer "
              "above it"]),
            ('    "node1" -> "node2" [ style = dotted ]\n    "node2" -> "node1"',
             ["libraries form a cycle: lumo_livephoto <-> lumo_photos",
              "photos library lumo_photos links lumo_livephoto, a library of the subsystem "
              "layer above it"]),
            ('    "node2" -> "node3"  // lumo_livephoto -> lumo_save',
             ["libraries form a cycle: lumo_livephoto <-> lumo_save"]),
            ('    "node3" -> "node3"', ["libraries form a cycle: lumo_save"]),
        ]
        for extra, expected in cases:
            with self.subTest(extra=extra):
                found = check_layers.library_violations(self.graph(extra), layers)
                self.assertEqual(found, expected)

    def test_layers_come_from_the_defining_folder(self):
        with tempfile.TemporaryDirectory() as d:
            write(d, "platform/CMakeLists.txt", "add_library(lumo_platform STATIC ${x})\n")
            write(d, "platform/ui/CMakeLists.txt", "add_library(lumo_ui STATIC a.cpp)\n")
            write(d, "media/image/CMakeLists.txt", "add_library( lumo_image STATIC a.cpp)\n")
            write(d, "photos/CMakeLists.txt", "add_library(lumo_photos STATIC a.cpp)\n")
            write(d, "save/CMakeLists.txt", "add_library(lumo_save STATIC a.cpp)\n")
            write(d, "app/CMakeLists.txt", "add_library(lumo_app STATIC a.cpp)\n")
            self.assertEqual(check_layers.library_layers(d),
                             {"lumo_platform": 0, "lumo_ui": 0, "lumo_image": 1, "lumo_photos": 2,
                              "lumo_save": 3, "lumo_app": 4})


if __name__ == "__main__":
    unittest.main()
