#!/usr/bin/env python3
"""Every relative link in README.md and docs/*.md resolves.

    links_test.py --source REPO

A link's file must exist, relative to the page that holds it, and a
#fragment must name a heading of its target page as the forge renders
it (lower case, punctuation dropped, spaces as hyphens). Links inside code
are not links; links to other sites are not followed.
"""
import argparse
import glob
import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$", re.M)
FENCE = re.compile(r"^```.*?^```", re.M | re.S)
CODE_SPAN = re.compile(r"`[^`\n]*`")


def prose(text):
    return CODE_SPAN.sub("", FENCE.sub("", text))


def anchors(text):
    found = set()
    for heading in HEADING.findall(FENCE.sub("", text)):
        slug = re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")
        # A heading that repeats gets -1, -2, ... after the first.
        number, candidate = 0, slug
        while candidate in found:
            number += 1
            candidate = f"{slug}-{number}"
        found.add(candidate)
    return found


def broken_links(source):
    pages = [os.path.join(source, "README.md")] + sorted(
        glob.glob(os.path.join(source, "docs", "*.md")))
    broken = []
    for page in pages:
        with open(page, encoding="utf-8") as file:
            text = file.read()
        for target in LINK.findall(prose(text)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue
            path, _, fragment = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            where = f"{os.path.relpath(page, source)}: ({target})"
            if not os.path.exists(resolved):
                broken.append(f"{where}: no such file")
            elif fragment and resolved.endswith(".md"):
                with open(resolved, encoding="utf-8") as file:
                    if fragment not in anchors(file.read()):
                        broken.append(f"{where}: no heading #{fragment}")
    return pages, broken


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    pages, broken = broken_links(os.path.abspath(args.source))
    for line in broken:
        print(line, file=sys.stderr)
    if len(pages) < 2:
        print("no pages under docs/: the search itself is broken", file=sys.stderr)
        return 1
    print(f"{len(pages)} pages, {len(broken)} broken links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
