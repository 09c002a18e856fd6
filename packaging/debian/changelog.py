"""Writes the Debian changelog of the package from CHANGELOG.md to standard output.

Usage: python3 packaging/debian/changelog.py CHANGELOG.md "NAME <ADDRESS>"

Each "## [X.Y.Z] - YYYY-MM-DD" section becomes one entry, its "### Added/Changed/Fixed"
headings items with the section's points below them, wrapped to 79 columns; the entry is
signed with the maintainer on the section's date. Markdown's code quotes are dropped, since
the changelog is read as plain text.
"""

import datetime
import re
import sys
import textwrap

WIDTH = 79


def sections(text):
    """(version, date, [(heading, [point, ...]), ...]) per release, newest first."""
    releases = []
    for line in text.splitlines():
        release = re.match(r"^## \[(\S+)\] - (\d{4}-\d{2}-\d{2})\s*$", line)
        if release:
            releases.append((release.group(1), release.group(2), []))
            continue
        if not releases:
            continue
        groups = releases[-1][2]
        heading = re.match(r"^### (.+?)\s*$", line)
        if heading:
            groups.append((heading.group(1), []))
        elif line.startswith("- "):
            if not groups:
                groups.append(("", []))
            groups[-1][1].append(line[2:].strip())
        elif line.startswith("  ") and groups and groups[-1][1]:
            groups[-1][1][-1] += " " + line.strip()
        elif line.strip() and not groups:
            groups.append((line.strip(), []))
    return releases


def entry(version, date, groups, maintainer):
    lines = [f"vantor ({version}) unstable; urgency=medium", ""]
    for heading, points in groups:
        if heading:
            lines += textwrap.wrap(heading.replace("`", "") + (":" if points else ""), WIDTH,
                                   initial_indent="  * ", subsequent_indent="    ")
        for point in points:
            lines += textwrap.wrap(point.replace("`", ""), WIDTH, initial_indent="    - ",
                                   subsequent_indent="      ", break_on_hyphens=False)
    day = datetime.datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
    stamp = day.strftime("%a, %d %b %Y %H:%M:%S +0000")
    lines += ["", f" -- {maintainer}  {stamp}", ""]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        releases = sections(f.read())
    if not releases:
        sys.exit(f"{sys.argv[1]}: no release sections")
    sys.stdout.write("\n".join(entry(v, d, g, sys.argv[2]) for v, d, g in releases))


if __name__ == "__main__":
    main()
