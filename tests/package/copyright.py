#!/usr/bin/env python3
"""Checks a Debian copyright file in the machine-readable format (DEP-5).

Usage: copyright.py COPYRIGHT [FILES|LICENSE|NOTICE|FROM]...

The file must be DEP-5 with a "Files: *" stanza; every licence named by a
Files stanza must have a stand-alone License paragraph with its text, and no
such paragraph may go unused. Each argument FILES|LICENSE|NOTICE|FROM asks for
a Files stanza with that pattern and licence, whose licence text holds the
text of the file NOTICE from the first line that starts with FROM on, however
wrapped.
"""
import sys


def paragraphs(text):
    """The paragraphs of a control file, each a dict of field to value; a
    multi-line value keeps its continuation lines without their first space,
    "." standing for an empty line."""
    result = []
    for block in text.split("\n\n"):
        fields, name = {}, None
        for line in block.splitlines():
            if line.startswith(" ") and name:
                fields[name] += "\n" + ("" if line.strip() == "." else line[1:])
            elif ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
            else:
                sys.exit(f"not a field: {line!r}")
        if fields:
            result.append(fields)
    return result


def main():
    path, wanted = sys.argv[1], sys.argv[2:]
    with open(path, encoding="utf-8") as f:
        found = paragraphs(f.read())
    failures = []
    if not found or not found[0].get("Format", "").startswith("https://www.debian.org/doc/packaging-manuals/copyright-format/1.0"):
        failures.append("no DEP-5 header paragraph")
    files = [p for p in found[1:] if "Files" in p]
    texts = {p["License"].split("\n", 1)[0]: p["License"].split("\n", 1)[1] if "\n" in p["License"] else ""
             for p in found[1:] if "Files" not in p and "License" in p}
    if not any(p["Files"] == "*" for p in files):
        failures.append('no "Files: *" stanza')
    used = set()
    for p in files:
        license = p.get("License", "")
        if "\n" in license or not p.get("Copyright"):
            failures.append(f"Files: {p['Files']}: a licence name alone and a copyright are wanted")
        # A choice of licences ("Expat or GPL-2") needs the text of each.
        for choice in license.split(" or "):
            used.add(choice)
            if not texts.get(choice):
                failures.append(f"Files: {p['Files']}: no License paragraph with the text of {choice}")
    for license in texts:
        if license not in used:
            failures.append(f"License paragraph {license} is named by no Files stanza")
    for want in wanted:
        pattern, license, notice, start = want.split("|")
        if not any(p["Files"] == pattern and p.get("License") == license for p in files):
            failures.append(f"no Files stanza {pattern} under {license}")
            continue
        license = license.split(" or ")[0]  # the notice holds the first choice's text
        with open(notice, encoding="utf-8") as f:
            lines = f.read().strip().splitlines()
        first = next((i for i, line in enumerate(lines) if line.startswith(start)), None)
        if first is None:
            sys.exit(f"{notice} holds no line starting with {start!r}")
        # The same licence's text may be wrapped otherwise in each notice.
        expected = " ".join(" ".join(lines[first:]).split())
        if expected not in " ".join(texts.get(license, "").split()):
            failures.append(f"the License paragraph {license} lacks the text of {notice}")
    for failure in failures:
        print(f"{path}: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
