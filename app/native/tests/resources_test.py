#!/usr/bin/python3
"""Reads the launcher's resources back from a Windows program: the icon group, the version block
and the manifest. Either builds a small Windows GUI program with the launcher's resource script
(--build), or reads the real kest-launcher.exe of the Windows build (--program).

Also checks the installer bundle's icon files: each PNG at its size, the ICNS and the ICO.

usage: resources_test.py --build WINDRES CXX RC_FILE WORK_DIR BUNDLE_ICON...
       resources_test.py --program EXE BUNDLE_ICON...
"""

import os
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

MODE = sys.argv[1]
if MODE == "--build":
    WINDRES, CXX, RC_FILE, WORK = sys.argv[2:6]
    BUNDLE = sys.argv[6:]
elif MODE == "--program":
    EXE = sys.argv[2]
    BUNDLE = sys.argv[3:]
else:
    sys.exit(__doc__)
del sys.argv[1:]

PROGRAM = """
#include <windows.h>
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }
"""

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def build():
    os.makedirs(WORK, exist_ok=True)
    obj = os.path.join(WORK, "launcher_res.o")
    src = os.path.join(WORK, "tiny.cpp")
    exe = os.path.join(WORK, "tiny.exe")
    with open(src, "w") as f:
        f.write(PROGRAM)
    subprocess.run([WINDRES, "-O", "coff", "-i", RC_FILE, "-o", obj], check=True)
    subprocess.run([CXX, "-mwindows", "-static", "-o", exe, src, obj], check=True)
    return pefile.PE(exe)


PE = build() if MODE == "--build" else pefile.PE(EXE)


def resources(kind):
    """{resource id: [(language id, bytes)]} of one resource type."""
    out = {}
    for entry in PE.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != kind:
            continue
        for item in entry.directory.entries:
            for lang in item.directory.entries:
                rva, size = lang.data.struct.OffsetToData, lang.data.struct.Size
                out.setdefault(item.id, []).append((lang.id, PE.get_data(rva, size)))
    return out


class IconGroup(unittest.TestCase):
    def test_group_32512_has_the_four_sizes_with_bitmaps_below_256_and_png_at_256(self):
        groups = resources(RT_GROUP_ICON)
        self.assertEqual(list(groups), [32512])
        (_, data), = groups[32512]
        reserved, kind, count = struct.unpack_from("<HHH", data, 0)
        self.assertEqual((reserved, kind), (0, 1))
        icons = {i: d for i, [(_, d)] in resources(RT_ICON).items()}
        sizes = {}
        for n in range(count):
            w, h, colours, _, planes, bits, length, icon_id = struct.unpack_from(
                "<BBBBHHIH", data, 6 + 14 * n)
            size = w or 256
            self.assertEqual(h or 256, size)
            self.assertEqual((colours, planes, bits), (0, 1, 32), f"{size} px entry")
            image = icons[icon_id]
            self.assertEqual(len(image), length)
            sizes[size] = image
        self.assertEqual(sorted(sizes), [16, 32, 128, 256])
        for size in (16, 32, 128):
            header, width, height, planes, bits, compression = struct.unpack_from(
                "<IiiHHI", sizes[size], 0)
            # a bitmap icon holds the colour image and its mask: twice the height
            self.assertEqual((header, width, height, planes, bits, compression),
                             (40, size, 2 * size, 1, 32, 0), f"{size} px bitmap")
        png = sizes[256]
        self.assertTrue(png.startswith(PNG_SIGNATURE))
        width, height, depth, colour_type = struct.unpack_from(">IIBB", png, 16)
        self.assertEqual((width, height, depth, colour_type), (256, 256, 8, 6))  # RGBA


class VersionBlock(unittest.TestCase):
    def test_fixed_part(self):
        fixed = PE.VS_FIXEDFILEINFO[0]
        version = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        self.assertEqual(version(fixed.FileVersionMS, fixed.FileVersionLS), (0, 1, 0, 0))
        self.assertEqual(version(fixed.ProductVersionMS, fixed.ProductVersionLS), (0, 1, 0, 0))
        self.assertEqual(fixed.FileType, 0x1)  # application
        self.assertEqual(fixed.FileOS, 0x40004)  # 32-bit Windows on Windows NT
        self.assertEqual(fixed.FileFlags, 0)
        self.assertEqual(fixed.FileSubtype, 0)

    def test_strings_and_translation(self):
        tables, translations = {}, []
        for info in PE.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    tables[table.LangID] = table.entries
            elif info.Key == b"VarFileInfo":
                for var in info.Var:
                    translations.append(var.entry)
        self.assertEqual(tables, {b"000004b0": {
            b"CompanyName": b"brenvo",
            b"FileDescription": b"orvo-launcher",
            b"FileVersion": b"0.1.0",
            b"ProductName": b"orvo-launcher",
            b"ProductVersion": b"0.1.0",
        }})
        self.assertEqual(translations, [{b"Translation": "0x0000 0x04b0"}])

    def test_one_version_resource_in_the_neutral_language(self):
        versions = resources(RT_VERSION)
        self.assertEqual(list(versions), [1])
        self.assertEqual([lang for lang, _ in versions[1]], [0])


class Manifest(unittest.TestCase):
    def test_only_the_common_controls_6_dependency(self):
        manifests = resources(RT_MANIFEST)
        self.assertEqual(list(manifests), [1])
        (lang, data), = manifests[1]
        self.assertEqual(lang, 0)
        ns = "{urn:schemas-microsoft-com:asm.v1}"
        root = ET.fromstring(data)
        self.assertEqual(root.tag, ns + "assembly")
        # nothing but the dependency: no execution level, DPI or other settings
        self.assertEqual([child.tag for child in root], [ns + "dependency"])
        assemblies = root.findall(f"{ns}dependency/{ns}dependentAssembly/{ns}assemblyIdentity")
        self.assertEqual(len(assemblies), 1)
        self.assertEqual(assemblies[0].attrib, {
            "type": "win32",
            "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0",
            "processorArchitecture": "*",
            "publicKeyToken": "6595b64144ccf1df",
            "language": "*",
        })


def png_size(data):
    """(width, height, bit depth, colour type) of a PNG image."""
    if not data.startswith(PNG_SIGNATURE) or data[12:16] != b"IHDR":
        return None
    return struct.unpack_from(">IIBB", data, 16)


class Bundle(unittest.TestCase):
    def read(self, name):
        [path] = [p for p in BUNDLE if os.path.basename(p) == name]
        with open(path, "rb") as f:
            return f.read()

    def test_the_list(self):
        self.assertEqual(sorted(os.path.basename(p) for p in BUNDLE),
                         ["128x128.png", "128x128@2x.png", "32x32.png", "icon.icns", "icon.ico"])

    def test_png_images_have_their_sizes_with_alpha(self):
        for name, size in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]:
            self.assertEqual(png_size(self.read(name)), (size, size, 8, 6), name)

    def test_icns_holds_png_images_up_to_256(self):
        data = self.read("icon.icns")
        self.assertEqual(data[:4], b"icns")
        self.assertEqual(struct.unpack_from(">I", data, 4)[0], len(data))
        sizes, at = {}, 8
        while at < len(data):
            kind, length = data[at:at + 4], struct.unpack_from(">I", data, at + 4)[0]
            self.assertGreater(length, 8)
            sizes[kind] = png_size(data[at + 8:at + length])
            at += length
        self.assertEqual(at, len(data))
        self.assertEqual(sizes, {b"icp4": (16, 16, 8, 6), b"icp5": (32, 32, 8, 6),
                                 b"ic07": (128, 128, 8, 6), b"ic08": (256, 256, 8, 6)})

    def test_ico_offers_the_four_sizes(self):
        data = self.read("icon.ico")
        reserved, kind, count = struct.unpack_from("<HHH", data, 0)
        self.assertEqual((reserved, kind), (0, 1))
        sizes = []
        for n in range(count):
            w, _, _, _, _, bits, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * n)
            self.assertEqual(bits, 32)
            self.assertLessEqual(offset + length, len(data))
            sizes.append(w or 256)
        self.assertEqual(sorted(sizes), [16, 32, 128, 256])


class Program(unittest.TestCase):
    def test_is_a_gui_program(self):
        self.assertEqual(PE.OPTIONAL_HEADER.Subsystem, 2)  # Windows GUI, no console


if __name__ == "__main__":
    unittest.main(verbosity=2)
