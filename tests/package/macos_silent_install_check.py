#!/usr/bin/env python3
"""The macOS installer installs silently, as device management runs it
(`installer -pkg … -target /` as root, possibly with nobody logged in):
checked on paper from packaging/macos, since the .pkg itself needs a Mac.

- distribution.xml.in: no choices to make (customize="never"), no page that
  waits for a reader (welcome, readme, license, conclusion), no JavaScript
  checks, only the system volume as the target (never the user's home), and
  no restart or log-out asked for at the end.
- postinstall: a shell script that reads nothing from a terminal and asks
  nothing of a logged-in user (no console user, no home folder, no dialogs,
  no per-user launchd domain).

  tests/package/macos_silent_install_check.py PACKAGING_MACOS_DIR
"""
import re
import sys
import xml.etree.ElementTree as ET

folder = sys.argv[1]
problems = []

text = open(f"{folder}/distribution.xml.in").read().replace("@VERSION@", "1.0.0").replace("@MACOS_MIN@", "13.0")
dist = ET.fromstring(text)
options = dist.find("options")
if options is None or options.get("customize") != "never":
    problems.append('distribution.xml.in: <options customize="never"> is needed (no choices shown)')
for page in ("welcome", "readme", "license", "conclusion"):
    if dist.find(page) is not None:
        problems.append(f"distribution.xml.in: a <{page}> page waits for a reader")
if dist.find("script") is not None or dist.find("installation-check") is not None:
    problems.append("distribution.xml.in: installer JavaScript may ask questions")
volume = dist.find("volume-check")
if volume is not None and volume.get("script"):
    problems.append("distribution.xml.in: a volume-check script")
domains = dist.find("domains")
if domains is None or domains.get("enable_localSystem") != "true" or \
        domains.get("enable_currentUserHome") != "false" or domains.get("enable_anywhere") != "false":
    problems.append("distribution.xml.in: the target must be the system volume only "
                    '(enable_localSystem="true", enable_currentUserHome="false", enable_anywhere="false")')
for ref in dist.iter("pkg-ref"):
    if ref.get("onConclusion", "none") != "none":
        problems.append(f"distribution.xml.in: pkg-ref asks for {ref.get('onConclusion')} at the end")

script = open(f"{folder}/postinstall").read()
code = "\n".join(line for line in script.splitlines() if not line.lstrip().startswith("#"))
if not script.startswith("#!/bin/sh"):
    problems.append("postinstall: not a /bin/sh script")
for pattern, what in [
    (r"/dev/console|\bstat\s+-f\s*%Su|\bscutil\b|\bwho\b|\blogname\b|\blast\b", "looks for the console user"),
    (r"\$\{?(USER|HOME|LOGNAME)\b|~/", "uses a user's name or home folder"),
    (r"\bosascript\b|\bopen\s|\bdisplayDialog\b|\bAppleScript\b", "shows something to a user"),
    (r"\blaunchctl\s+(asuser|bsexec)|\bsudo\s+-u\b|\bsu\s", "runs something as a user"),
    (r"^\s*read\b|\bselect\b", "reads from a terminal"),
]:
    if re.search(pattern, code, re.MULTILINE):
        problems.append(f"postinstall: {what}")
if not re.search(r"^exit 0\s*$", script, re.MULTILINE):
    problems.append("postinstall: does not end with exit 0")

if problems:
    sys.exit("macOS installer: not silent:\n  " + "\n  ".join(problems))
print("macOS installer: installs silently (no choices or pages, system volume only, no restart; "
      "postinstall needs no logged-in user)")
