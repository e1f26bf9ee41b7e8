#!/usr/bin/env bash
# Lists the functions longer than a limit (default 80 lines, from the line of
# the head's opening brace to the closing one) in the C++ files under the given
# folders (default engine/src app/src), longest first: "lines file:line name".
# A rough brace matcher: comments, strings and character literals are skipped;
# namespace, class, struct, enum and union bodies are looked into, not counted.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=${QX_LONG_FUNCTION_LINES:-80}
[ "$#" -gt 0 ] || set -- engine/src app/src
find "$@" -name '*.cpp' -o -name '*.hpp' | sort | python3 -c '
import re, sys
limit = int(sys.argv[1])
def strip(text):
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i); j = n if j < 0 else j; out.append(" " * (j - i)); i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2); j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j])); i = j
        elif text.startswith("R\"", i):
            m = re.match(r"R\"([^(]*)\(", text[i:]); end = text.find(")" + m.group(1) + "\"", i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j])); i = j
        elif c in "\"\x27":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j, n - 1) + 1 - i)); i = j + 1
        else:
            out.append(c); i += 1
    return "".join(out)
found = []
for path in sys.stdin.read().split():
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    stack, head_start = [], 0  # stack entries: ("scope"|"func"|"inner", line, name)
    for i, c in enumerate(text):
        if c == "{":
            head = text[head_start:i]
            line = text.count("\n", 0, i) + 1
            in_func = any(kind != "scope" for kind, _, _ in stack)
            if in_func:
                stack.append(("inner", line, ""))
            elif re.search(r"\b(namespace|class|struct|enum|union)\b[^()]*$", head) or "(" not in head:
                stack.append(("scope", line, ""))
            else:
                name = re.findall(r"([~\w:]+(?:operator\W+)?)\s*\(", head)
                stack.append(("func", line, name[0] if name else "?"))
            head_start = i + 1
        elif c == "}":
            if stack:
                kind, line, name = stack.pop()
                if kind == "func":
                    length = text.count("\n", 0, i) + 1 - line + 1
                    if length > limit: found.append((length, f"{path}:{line}", name))
            head_start = i + 1
        elif c == ";":
            head_start = i + 1
for length, where, name in sorted(found, reverse=True):
    print(f"{length:4d} {where} {name}")
' "$limit"
