#!/usr/bin/env python3
"""Checks the winget and scoop manifests of a release as far as this machine can:
they parse, every field the package managers require is there and well formed,
and they name this version and the hashes and files of the artefacts.

    check_manifests.py --version V --winget DIR --scoop FILE --installer EXE --zip ZIP

Prints every problem found and exits 1 if there is any.
"""
import argparse
import hashlib
import json
import re
import sys
import zipfile
from pathlib import Path

import yaml

SHA256 = re.compile(r"^[A-Fa-f0-9]{64}$")
# winget's patterns for these two fields.
IDENTIFIER = re.compile(r'^[^.\s\\/:*?"<>|\x01-\x1f]{1,32}(\.[^.\s\\/:*?"<>|\x01-\x1f]{1,32}){1,7}$')
VERSION = re.compile(r'^[^\\/:*?"<>|\x01-\x1f]+$')
MANIFEST_VERSION = re.compile(r"^(0|[1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])"
                              r"(\.(0|[1-9][0-9]{0,3}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])){2}$")

# Fields each kind of winget manifest must have (schema 1.6.0).
WINGET_REQUIRED = {
    "version": ["PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType", "ManifestVersion"],
    "installer": ["PackageIdentifier", "PackageVersion", "Installers", "ManifestType", "ManifestVersion"],
    "defaultLocale": ["PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher", "PackageName",
                      "License", "ShortDescription", "ManifestType", "ManifestVersion"],
    "locale": ["PackageIdentifier", "PackageVersion", "PackageLocale", "ManifestType", "ManifestVersion"],
}
# Lengths winget accepts.
WINGET_LENGTHS = {"Publisher": (2, 256), "PackageName": (2, 256), "License": (3, 512),
                  "ShortDescription": (3, 256), "Copyright": (3, 512)}
ARCHITECTURES = {"x86", "x64", "arm", "arm64", "neutral"}
SCOPES = {"user", "machine"}


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class Checker:
    def __init__(self):
        self.problems = []

    def fail(self, where, what):
        self.problems.append(f"{where}: {what}")

    def require(self, where, data, fields):
        for field in fields:
            value = data.get(field)
            if value is None or value == "" or value == []:
                self.fail(where, f"required field {field} missing or empty")

    def winget(self, folder, version, installer):
        files = sorted(Path(folder).glob("*.yaml"))
        if not files:
            self.fail(folder, "no winget manifest files")
            return
        manifests = {}
        for path in files:
            try:
                data = yaml.safe_load(path.read_text(encoding="utf-8"))
            except (yaml.YAMLError, UnicodeDecodeError) as error:
                self.fail(path.name, f"does not parse: {error}")
                continue
            if not isinstance(data, dict):
                self.fail(path.name, "is not a mapping")
                continue
            kind = data.get("ManifestType")
            if kind not in WINGET_REQUIRED:
                self.fail(path.name, f"unknown ManifestType {kind!r}")
                continue
            self.require(path.name, data, WINGET_REQUIRED[kind])
            manifests.setdefault(kind, []).append((path.name, data))

        for kind in ("version", "installer", "defaultLocale"):
            if len(manifests.get(kind, [])) != 1:
                self.fail(folder, f"needs exactly one {kind} manifest, has {len(manifests.get(kind, []))}")
        everything = [entry for entries in manifests.values() for entry in entries]
        identifiers = {str(data.get("PackageIdentifier")) for _, data in everything}
        manifest_versions = {str(data.get("ManifestVersion")) for _, data in everything}
        if len(identifiers) != 1:
            self.fail(folder, f"PackageIdentifier differs between files: {sorted(identifiers)}")
        if len(manifest_versions) != 1:
            self.fail(folder, f"ManifestVersion differs between files: {sorted(manifest_versions)}")
        for name, data in everything:
            if not IDENTIFIER.match(str(data.get("PackageIdentifier", ""))):
                self.fail(name, "PackageIdentifier is not of the form Publisher.Package")
            if str(data.get("PackageVersion")) != version or not VERSION.match(version):
                self.fail(name, f"PackageVersion {data.get('PackageVersion')!r} is not {version}")
            if not MANIFEST_VERSION.match(str(data.get("ManifestVersion", ""))):
                self.fail(name, "ManifestVersion is not x.y.z")
            for field, (low, high) in WINGET_LENGTHS.items():
                if field in data and not low <= len(str(data[field])) <= high:
                    self.fail(name, f"{field} must have {low} to {high} characters")

        default_locales = [data.get("PackageLocale") for _, data in manifests.get("defaultLocale", [])]
        for name, data in manifests.get("version", []):
            if data.get("DefaultLocale") not in default_locales:
                self.fail(name, f"DefaultLocale {data.get('DefaultLocale')!r} has no defaultLocale manifest")
        for name, data in manifests.get("installer", []):
            self.installer_manifest(name, data, installer)

    def installer_manifest(self, name, data, installer):
        installers = data.get("Installers")
        if not isinstance(installers, list) or not installers:
            self.fail(name, "Installers must be a non-empty list")
            return
        expected = sha256(installer)
        for index, entry in enumerate(installers):
            where = f"{name} Installers[{index}]"
            if not isinstance(entry, dict):
                self.fail(where, "is not a mapping")
                continue
            self.require(where, entry, ["Architecture", "InstallerUrl", "InstallerSha256"])
            merged = {**data, **entry}
            if merged.get("Architecture") not in ARCHITECTURES:
                self.fail(where, f"Architecture {merged.get('Architecture')!r} unknown")
            if not merged.get("InstallerType"):
                self.fail(where, "InstallerType missing")
            if merged.get("Scope") not in SCOPES:
                self.fail(where, "Scope must be user or machine")
            if merged.get("Scope") != "user":
                self.fail(where, "the installer installs per user: Scope must be user")
            url = str(entry.get("InstallerUrl", ""))
            if not url.startswith("https://") or not url.endswith("/" + Path(installer).name):
                self.fail(where, f"InstallerUrl {url!r} is not an https URL of {Path(installer).name}")
            digest = str(entry.get("InstallerSha256", ""))
            if not SHA256.match(digest):
                self.fail(where, "InstallerSha256 is not 64 hex digits")
            elif digest.lower() != expected:
                self.fail(where, f"InstallerSha256 {digest} is not the installer's ({expected})")
            switches = merged.get("InstallerSwitches") or {}
            for switch in ("Silent", "SilentWithProgress"):
                if "/S" not in str(switches.get(switch, "")).split():
                    self.fail(where, f"InstallerSwitches.{switch} must hold /S")

    def scoop(self, path, version, archive):
        try:
            data = json.loads(Path(path).read_text(encoding="utf-8"))
        except (json.JSONDecodeError, UnicodeDecodeError) as error:
            self.fail(Path(path).name, f"does not parse: {error}")
            return
        where = Path(path).name
        if not isinstance(data, dict):
            self.fail(where, "is not an object")
            return
        self.require(where, data, ["version", "description", "homepage", "license"])
        if data.get("version") != version:
            self.fail(where, f"version {data.get('version')!r} is not {version}")
        sources = [data] + [v for v in (data.get("architecture") or {}).values() if isinstance(v, dict)]
        with_url = [source for source in sources if "url" in source]
        if not with_url:
            self.fail(where, "no url, neither at the top nor for an architecture")
        with zipfile.ZipFile(archive) as z:
            names = set(z.namelist())
        expected = sha256(archive)
        for source in with_url:
            self.require(where, source, ["url", "hash"])
            url, digest = str(source.get("url", "")), str(source.get("hash", ""))
            if not url.startswith("https://") or not url.endswith("/" + Path(archive).name):
                self.fail(where, f"url {url!r} is not an https URL of {Path(archive).name}")
            if not SHA256.match(digest):
                self.fail(where, "hash is not 64 hex digits")
            elif digest.lower() != expected:
                self.fail(where, f"hash {digest} is not the ZIP's ({expected})")
            top = source.get("extract_dir", data.get("extract_dir", ""))
            prefix = f"{top}/" if top else ""
            if top and not any(name.startswith(prefix) for name in names):
                self.fail(where, f"extract_dir {top!r} is not a folder of the ZIP")
            # What a user keeps beside the program outlives an update.
            kept_in = "\n".join(data.get("pre_install") or []) + "\n".join(
                (data.get("uninstaller") or {}).get("script") or [])
            for name in ("wallpaper-switcher.ini", "refused-pictures.json"):
                if kept_in.count(name) < 2:
                    self.fail(where, f"{name} is not copied to the persist folder and back")
            shortcuts = data.get("shortcuts")
            if not isinstance(shortcuts, list) or not shortcuts:
                self.fail(where, "shortcuts missing")
                continue
            for shortcut in shortcuts:
                if not (isinstance(shortcut, list) and len(shortcut) >= 2 and all(shortcut[:2])):
                    self.fail(where, f"shortcut {shortcut!r} is not [program, name]")
                elif prefix + shortcut[0] not in names:
                    self.fail(where, f"shortcut target {shortcut[0]!r} is not in the ZIP")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--winget", required=True, help="folder of the winget manifest files")
    parser.add_argument("--scoop", required=True, help="the scoop manifest")
    parser.add_argument("--installer", required=True)
    parser.add_argument("--zip", required=True)
    args = parser.parse_args()

    checker = Checker()
    checker.winget(args.winget, args.version, args.installer)
    checker.scoop(args.scoop, args.version, args.zip)
    for problem in checker.problems:
        print(f"manifest check: {problem}", file=sys.stderr)
    if checker.problems:
        return 1
    print("manifest check: winget and scoop manifests complete and matching the artefacts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
