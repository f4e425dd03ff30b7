"""Fails on a registration made from a static initialiser outside program/: a namespace-scope object
whose constructor (or a base class's) calls Register…/Set…/Install…, an object of a type that enters
a registry as it is constructed (a sensor module, a terminal driver), or a namespace-scope variable
initialised by such a call. The program registers everything through ComposeProgram()."""
import os
import re
import sys
import unittest

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
SKIP_DIRS = {".git", "build", "program", "tests", "testdata", "scripts"}
# Types whose constructor enters a registry without naming a Register… call.
ENTERS_REGISTRY = {"CSensorModule", "CTerminalDriver"}
CALL = re.compile(r"(?<![\w.>:])(?:::)?((?:Register|Set|Install)[A-Z]\w*)\s*\(")
# A free function (declared or defined at column 0, as the formatting puts namespace-scope code).
FREE_FUNCTION = re.compile(r"^(?=\w)[\w:<>*&, ]*?\b((?:Register|Set|Install)[A-Z]\w*)\s*\(", re.M)


def strip(text):
    """Comments, string and character literals, and preprocessor lines removed."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        elif c == "#" and (i == 0 or text[i - 1] == "\n"):
            while i < n and text[i] != "\n":
                i += 2 if text.startswith("\\\n", i) else 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources(root):
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        if rel == ".":
            dirs[:] = [d for d in dirs if d not in ("bench",)]
        for name in files:
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                with open(path, errors="replace") as f:
                    yield os.path.relpath(path, root), strip(f.read())


def match_brace(text, start):
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(text) - 1


CLASS_HEAD = re.compile(r"\b(class|struct)\s+(\w+)\s*(?:final\s*)?(?::\s*([^{;]*))?\{")


def registers_something(body, free):
    return any(name in free for name in CALL.findall(body))


def class_facts(files):
    """The classes whose constructor (or a base class's) calls a free Register…/Set…/Install…
    function, or that enter a registry as they are constructed."""
    free = {m.group(1) for _, text in files for m in FREE_FUNCTION.finditer(text)
            if "::" not in text[m.start():m.start(1)]}
    bases, registers = {}, set()
    for _, text in files:
        for m in CLASS_HEAD.finditer(text):
            name = m.group(2)
            base_list = m.group(3) or ""
            bases.setdefault(name, set()).update(re.findall(r"(\w+)\s*(?:<[^>]*>)?\s*(?:,|$)", base_list))
            body = text[m.end() - 1:match_brace(text, m.end() - 1) + 1]
            for ctor in re.finditer(r"(?<![~\w])%s\s*\([^;{]*\)[^;{]*\{" % re.escape(name), body):
                ctor_body = body[ctor.end() - 1:match_brace(body, ctor.end() - 1) + 1]
                if registers_something(ctor_body, free):
                    registers.add(name)
        for m in re.finditer(r"\b(\w+)::(\w+)\s*\([^;{]*\)[^;{]*\{", text):
            if m.group(1) == m.group(2):
                body = text[m.end() - 1:match_brace(text, m.end() - 1) + 1]
                if registers_something(body, free):
                    registers.add(m.group(1))
    registers |= ENTERS_REGISTRY
    changed = True
    while changed:
        changed = False
        for name, b in bases.items():
            if name not in registers and b & registers:
                registers.add(name)
                changed = True
    return registers, free


def namespace_statements(text):
    """Statements at namespace scope (also after a class body closed there), with their offset."""
    stack, start, i, n = [], 0, 0, len(text)
    while i < n:
        c = text[i]
        if c == "{":
            head = text[start:i]
            if stack == [] or all(k == "ns" for k in stack):
                if re.search(r"\bnamespace\b[\w\s:]*$", head) or re.search(r'extern\s*""\s*$', head):
                    stack.append("ns")
                    start = i + 1
                elif re.search(r"\b(class|struct|union|enum)\b[^;=()]*$", head):
                    end = match_brace(text, i)
                    i = end + 1
                    continue  # the declarators after the body belong to this statement
                else:
                    end = match_brace(text, i)
                    if re.search(r"\)\s*(const\s*)?(noexcept\s*)?(->\s*[\w:<>*& ]+)?\s*$", head) and "=" not in head:
                        start = end + 1  # a function body
                    i = end + 1
                    continue
            i += 1
            continue
        if c == "}" and stack:
            stack.pop()
            start = i + 1
        elif c == ";" and all(k == "ns" for k in stack):
            yield start, text[start:i]
            start = i + 1
        i += 1


QUALIFIERS = r"^\s*(?:(?:static|inline|const|constexpr|constinit|thread_local|\[\[maybe_unused\]\])\s+)*"
PARAMETER = re.compile(r"(^|,)\s*(const\s+)?[\w:]+(\s*<[^>]*>)?\s*[*&]*\s+[*&]*\w+\s*(=[^,]*)?\s*($|,)")


def declaration(statement):
    """(type, name, initialiser) of an object definition; None for anything else."""
    head = re.match(QUALIFIERS + r"(class|struct|union|enum)\b[^{]*\{", statement)
    if head:
        end = match_brace(statement, head.end() - 1)
        named = re.match(QUALIFIERS + r"(?:class|struct|union|enum)\s+(?:class\s+)?(\w+)", statement)
        type_name, rest = (named.group(1) if named else ""), statement[end + 1:]
    else:
        m = re.match(QUALIFIERS + r"(?:typename\s+)?([\w:]+(?:\s*<[^;]*?>)?)\s+(.*)$", statement, re.S)
        if not m or m.group(1) in ("using", "typedef", "template", "friend", "return", "extern", "namespace"):
            return None
        type_name, rest = m.group(1).split("<")[0].split("::")[-1], m.group(2)
    d = re.match(r"^\s*(\w+)\s*(\[[^\]]*\])?\s*(.*)$", rest, re.S)
    if not d:
        return None  # nothing declared, a pointer or a reference
    initialiser = d.group(3).strip()
    if initialiser.startswith("("):
        close = initialiser.rfind(")")
        inner, after = initialiser[1:close], initialiser[close + 1:]
        if not inner.strip() or PARAMETER.search(inner) or re.search(r"\w", after):
            return None  # a function declaration
    return type_name, d.group(1), initialiser


def findings(root):
    files = list(sources(root))
    registering, free = class_facts(files)
    found = []
    for path, text in files:
        for offset, statement in namespace_statements(text):
            decl = declaration(statement)
            if not decl:
                continue
            type_name, name, initialiser = decl
            line = text.count("\n", 0, offset + len(statement) - len(statement.lstrip())) + 1
            if type_name in registering:
                found.append("%s:%d: %s %s is registered by its constructor" % (path, line, type_name, name))
            elif initialiser.startswith(("=", "{")) and registers_something(initialiser, free):
                found.append("%s:%d: %s is initialised by a registration" % (path, line, name))
    return found


class StaticRegistrationScan(unittest.TestCase):
    def test_no_registration_from_a_static_initialiser(self):
        found = findings(ROOT)
        self.assertEqual(found, [], "register through ComposeProgram() (program/compose_program.cpp) instead:\n" +
                         "\n".join(found))

    def test_the_scan_sees_each_form(self):
        import tempfile
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "layer"))
            with open(os.path.join(root, "layer", "x.h"), "w") as f:
                f.write("""bool RegisterTerminalCommandGroup(char letter, int (*group)(TMState*));
void SetStartupStep(StartupStep step, void (*function)());
bool RegisterSomething();
class CShape {
public:
    void SetGeometry(int width);
};
""")
            with open(os.path.join(root, "layer", "a.cpp"), "w") as f:
                f.write("""#include "x.h"
namespace {
struct Wiring {
    Wiring() { RegisterTerminalCommandGroup('Q', Handler); }
};
Wiring g_wiring;
struct Later { Later(); };
class CMyModule : public CSensorModule {
public:
    CMyModule() : CSensorModule(1, 1, "x", 0) {}
};
CMyModule g_module;
struct { int a; } g_plain;
} // namespace
Later::Later() { SetStartupStep(StartupStep::Camera, Start); }
Later g_later;
static bool g_flag = RegisterSomething();
CTerminalDriver g_driver(3, "d", Driver);
void Function() {
    static CMyModule inside;
    Wiring local;
}
int g_value = GetValue();
struct CSquare : CShape { CSquare() { SetGeometry(4); } };
CSquare g_square;
CSensor* FindSensor(int id);
CShape MakeShape(const CShape& other, int size);
""")
            found = findings(root)
            names = sorted(re.search(r" (\w+) is", f).group(1) for f in found)
            self.assertEqual(names, ["g_driver", "g_flag", "g_later", "g_module", "g_wiring"], found)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
