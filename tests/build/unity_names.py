#!/usr/bin/env python3
"""Every target builds as a unity build: the sources of one target share a translation unit, so a
file-local name (in an anonymous namespace, or `static` at file scope) that two of them define is
one name there. With the same signature that is a compile error; with different parameters the two
become overloads and a call may silently reach the other file's function. This check refuses any
file-local name defined in two sources of one target.

Usage: unity_names.py TARGET_SOURCES   (lines "target<TAB>source<TAB>source...", written by CMake;
exit status 1 and a list when a name repeats)
"""
import os
import re
import sys
from collections import defaultdict

# Declarations at the start of a line, as the code base writes them.
DECL = [
    re.compile(r"^(?:static\s+)?(?:inline\s+)?(?:constexpr\s+|const\s+)*(?:[\w:<>,\s\*&]+?)\s+[\*&]*(\w+)\s*\("),
    re.compile(r"^(?:struct|class|enum(?:\s+class)?|union)\s+(\w+)\b(?!;)"),
    re.compile(r"^(?:static\s+)?(?:constexpr|const|inline\s+constexpr)\s+[\w:<>,\s\*&]+?\s+(\w+)\s*(?:=|\{|\[)"),
    re.compile(r"^using\s+(\w+)\s*="),
    re.compile(r"^(?:static\s+)?[\w:<>]+\s+(\w+)\s*(?:=|\{)"),
]
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "operator", "namespace", "TEST", "TEST_F", "TEST_P"}


def file_local_names(path):
    names = set()
    depth_anon = 0  # nesting of anonymous namespaces, by their closing lines
    in_anon = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if re.match(r"^namespace\s*\{", line):
                in_anon = True
                continue
            if in_anon and re.match(r"^\}\s*//\s*namespace\s*$", line):
                in_anon = False
                continue
            static = line.startswith("static ")
            if not (in_anon or static):
                continue
            if line[:1].isspace() or line.startswith(("//", "#", "}", "template", "}")):
                continue
            for rx in DECL:
                m = rx.match(line)
                if m and m.group(1) not in KEYWORDS:
                    names.add(m.group(1))
                    break
    return names


def main():
    clashes = []
    targets = 0
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if not parts[0]:
                continue
            targets += 1
            seen = defaultdict(list)
            for src in parts[1:]:
                if src:
                    for local in file_local_names(src):
                        seen[local].append(os.path.basename(src))
            for local, files in sorted(seen.items()):
                if len(files) > 1:
                    clashes.append(f"{parts[0]}: {local} in {', '.join(files)}")
    if clashes:
        print("File-local names defined in more than one source of a unity-built target (rename one):")
        print("\n".join(clashes))
        return 1
    print(f"no file-local name repeats within a target ({targets} targets)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
