#!/usr/bin/env python3
"""Lists functions of more than 80 lines in the given folders (default: tools/ and platform/)
that carry no reason above them; exits 1 when there is one.

A function is a definition that starts at the first column and ends at the first closing brace
back at the first column, as clang-format lays them out (namespaces are not indented); its
length counts the lines from its first signature line to that brace. A reason is a comment
line in the block just above the signature that starts with "// Kept whole:".
Usage: scripts/long_functions.py [--all] [--warn] [FOLDER...]
  --all: list the long ones with a reason too; --warn: list, but exit 0.
"""
import os
import re
import sys

LIMIT = 80
SOURCES = (".cpp", ".cc", ".h")
NOT_FUNCTIONS = re.compile(r"^(namespace|struct|class|enum|union|extern|template\s*<[^>]*>\s*(struct|class))\b")
ACCESS = re.compile(r"^(public|private|protected)\s*:")
REASON = "// Kept whole:"


def functions(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line and (line[0].isalpha() or line[0] in "~_") and not ACCESS.match(line):
            # The signature runs from here to the line that ends in "{" (or a ";": a declaration).
            start = i
            j = i
            while j < len(lines) and not lines[j].rstrip().endswith(("{", ";", "}")):
                j += 1
            if j >= len(lines):
                break
            head = " ".join(lines[start:j + 1])
            if lines[j].rstrip().endswith("{") and "(" in head and not NOT_FUNCTIONS.match(head) \
                    and not re.search(r"=\s*\{$", head.rstrip()):
                end = j + 1
                while end < len(lines) and not lines[end].startswith("}"):
                    end += 1
                k = start - 1
                reason = False
                while k >= 0 and lines[k].startswith("//"):
                    reason = reason or lines[k].startswith(REASON)
                    k -= 1
                name = re.match(r"[^(]*?([\w:~<>]+)\s*\(", head)
                yield (name.group(1) if name else head[:40]), start + 1, end - start + 1, reason
                i = end + 1
                continue
            i = j + 1
            continue
        i += 1


def main(argv):
    show_all = "--all" in argv
    warn_only = "--warn" in argv
    folders = [a for a in argv if not a.startswith("--")] or ["tools", "platform"]
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    found = 0
    for folder in folders:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                for func, line, length, reason in functions(path):
                    if length > LIMIT and (show_all or not reason):
                        rel = os.path.relpath(path, root)
                        print(f"{rel}:{line}: {func}: {length} lines"
                              + (" (kept whole)" if reason else ""))
                        found += not reason
    if found:
        print(f"long-functions: {found} function(s) over {LIMIT} lines without a reason above "
              f"them ('{REASON} ...'): split them or say why not", file=sys.stderr)
        return 0 if warn_only else 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
