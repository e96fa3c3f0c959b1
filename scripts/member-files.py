#!/usr/bin/env python3
"""Which of the desktop's member definitions live in a file not named after their type.

A type's members live in `<type>.cpp` or in files named `<type>_<part>.cpp`, the type's
name converted from CamelCase to snake case (TabRegistry -> tab_registry). This reads
the class and struct definitions in every header under src/ to know which names are
types, then every product .cpp under src/desktop (not the tests nor their helpers) for
out-of-line function definitions `Type::member(...)` at namespace scope (a special
member `= default` there too), and prints per desktop folder how many definitions live
in a file named after none of the types that qualify them (a nested type's members may
live in its outer type's file). Types defined only inside a .cpp are that file's own
helpers and are not counted.

    scripts/member-files.py [--list] [root]      (root defaults to the repository)

With --list every such definition is printed as folder/file: Type::member. The exit
status is 0 either way: the figure is a measure, not a gate.
"""
import collections
import os
import re
import sys

TYPE_DEF = re.compile(
    r"\b(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(?:alignas\([^)]*\)\s*)?"
    r"([A-Z]\w*)\s*(?:final\s*)?(?::[^;{()]*)?\{")
# A qualified name followed by its parameter list: Type::member(, Outer::Inner::~Inner(,
# Type<T>::member(, Type::operator==(.
QUALIFIED_CALL = re.compile(
    r"((?:[A-Za-z_]\w*(?:<[^<>;{}()]*>)?\s*::\s*)+)"
    r"(~?[A-Za-z_]\w*|operator\s*(?:\(\)|[^\s(]+))\s*\(")
DEFAULTED = re.compile(r"\)\s*(?:noexcept\s*)?=\s*(?:default|delete)\s*$")
NAMESPACE_OPEN = re.compile(r"(?:\bnamespace\b[\w:\s]*|\bextern\s*\"\"\s*)$")


def snake(name):
    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", name)
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", s)
    return s.lower()


def strip_source(text):
    """The text without comments, the contents of string and character literals, and
    preprocessor lines, so that braces and parentheses in them do not count."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # A directive runs to the end of its line, continued by a backslash.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    i += 1
                i += 1
            continue
        if c == "\n":
            at_line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
            continue
        raw = re.match(r'R"([^()\\\s]{0,16})\(', text[i:i + 20])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, i + len(raw.group(0)))
            end = n if end < 0 else end + len(close)
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
            continue
        if c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def header_types(src_root):
    types = set()
    for folder, _, files in os.walk(src_root):
        for name in files:
            if name.endswith((".h", ".hpp")):
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    types.update(TYPE_DEF.findall(strip_source(f.read())))
    return types


def member_definitions(text, types):
    """(qualifying types, member) for each out-of-line function definition at namespace
    scope whose qualifier names at least one known type, including special members
    defaulted or deleted out of line."""
    code = strip_source(text)
    found = []
    # Each open brace records whether it opened a namespace (or extern "C").
    stack = []
    statement_start = 0
    for i, c in enumerate(code):
        if c not in "{};":
            continue
        at_namespace_scope = all(stack)
        if c == "}":
            if stack:
                stack.pop()
            statement_start = i + 1
            continue
        statement = code[statement_start:i]
        statement_start = i + 1
        if c == ";":
            # A special member defaulted or deleted out of line: Type::~Type() = default;
            if at_namespace_scope and DEFAULTED.search(statement):
                definition = declarator(statement[:statement.rindex("=")], types)
                if definition:
                    found.append(definition)
            continue
        if at_namespace_scope:
            if NAMESPACE_OPEN.search(statement.rstrip()):
                stack.append(True)
                continue
            definition = declarator(statement, types)
            if definition:
                found.append(definition)
        stack.append(False)
    return found


def declarator(statement, types):
    # The declarator comes before a constructor's initialiser list, whose calls are
    # qualified too (std::move(x)): the first qualified call at parenthesis depth 0.
    depth = 0
    i = 0
    while i < len(statement):
        c = statement[i]
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif depth == 0 and (c.isalpha() or c == "_") and (i == 0 or not (statement[i - 1].isalnum() or statement[i - 1] in "_:")):
            m = QUALIFIED_CALL.match(statement, i)
            if m:
                qualifiers = [re.sub(r"<.*", "", q).strip() for q in m.group(1).split("::") if q.strip()]
                owners = [q for q in qualifiers if q in types]
                if owners and "=" not in statement[:i]:
                    return owners, m.group(2).replace(" ", "")
                # Not a member definition (a namespace-qualified function, or a
                # qualified call in a variable's initialiser): keep looking past it.
                i = m.end() - 1
                continue
        i += 1
    return None


def is_test_file(name):
    stem = name[:-len(".cpp")]
    return stem.endswith("_test") or "_test_" in stem or stem.startswith("test_")


def main(argv):
    listing = "--list" in argv
    rest = [a for a in argv if a != "--list"]
    root = rest[0] if rest else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    src_root = os.path.join(root, "src")
    desktop = os.path.join(src_root, "desktop")
    types = header_types(src_root)

    misplaced = collections.defaultdict(list)
    totals = collections.Counter()
    for folder, dirs, files in os.walk(desktop):
        dirs.sort()
        rel = os.path.relpath(folder, desktop)
        for name in sorted(files):
            if not name.endswith(".cpp") or is_test_file(name):
                continue
            stem = name[:-len(".cpp")]
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for owners, member in member_definitions(text, types):
                totals[rel] += 1
                names = [snake(o) for o in owners]
                if not any(stem == s or stem.startswith(s + "_") for s in names):
                    misplaced[rel].append((name, "::".join(owners), member))

    print(f"{'folder':<24}{'members':>9}{'elsewhere':>11}")
    for rel in sorted(totals):
        print(f"{rel:<24}{totals[rel]:>9}{len(misplaced[rel]):>11}")
    print(f"{'all':<24}{sum(totals.values()):>9}{sum(len(v) for v in misplaced.values()):>11}")
    if listing:
        for rel in sorted(misplaced):
            for name, owner, member in misplaced[rel]:
                print(f"{rel}/{name}: {owner}::{member}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
