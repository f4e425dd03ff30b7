#!/usr/bin/python3
"""Compiles camera scripts written in Java and converts javac's class files into the camera's form.

    python3 scriptc.py Foo.java [-o Foo.class]        compile against the stubs, then convert
    python3 scriptc.py --convert IN.class OUT.class   convert a class file javac already made

Either form takes --attr NAME=VALUE (repeatable) before its arguments: a class attribute NAME whose
bytes are VALUE, for scripts that carry a version or settings.

The camera's class file keeps javac's constant-pool indexes (a placeholder entry at index 0 and
after every 64-bit constant), names classes in descriptor form, counts code in instructions with
absolute branch indexes and one slot per value, and carries the source in "ZOR.SourceText".
Standard library only.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

STUBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubs")


class ScriptError(Exception):
    """A script the camera cannot run; the message names the source line."""


# ---------------------------------------------------------------- reading javac's class files

class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ScriptError("class file ends early")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u1(self):
        return self.take(1)[0]

    def u2(self):
        return struct.unpack(">H", self.take(2))[0]

    def u4(self):
        return struct.unpack(">I", self.take(4))[0]


def read_attributes(r, pool):
    attrs = []
    for _ in range(r.u2()):
        name = pool[r.u2()][1]
        attrs.append((name, r.take(r.u4())))
    return attrs


def read_class(data):
    r = Reader(data)
    if r.u4() != 0xCAFEBABE:
        raise ScriptError("not a class file")
    minor, major = r.u2(), r.u2()
    count = r.u2()
    pool = [None] * count
    i = 1
    while i < count:
        tag = r.u1()
        if tag == 1:
            pool[i] = (1, r.take(r.u2()).decode("utf-8", "surrogateescape"))
        elif tag in (3, 4):
            pool[i] = (tag, r.u4())
        elif tag in (5, 6):
            pool[i] = (tag, struct.unpack(">Q", r.take(8))[0])
        elif tag in (7, 8, 16, 19, 20):
            pool[i] = (tag, r.u2())
        elif tag in (9, 10, 11, 12, 17, 18):
            pool[i] = (tag, r.u2(), r.u2())
        elif tag == 15:
            pool[i] = (tag, r.u1(), r.u2())
        else:
            raise ScriptError("unknown constant tag %d" % tag)
        i += 2 if tag in (5, 6) else 1
    cls = {"minor": minor, "major": major, "pool": pool, "access": r.u2(), "this": r.u2(), "super": r.u2()}
    cls["interfaces"] = [r.u2() for _ in range(r.u2())]
    for kind in ("fields", "methods"):
        members = []
        for _ in range(r.u2()):
            access, name, desc = r.u2(), r.u2(), r.u2()
            members.append({"access": access, "name": pool[name][1], "desc": pool[desc][1],
                            "attrs": read_attributes(r, pool)})
        cls[kind] = members
    cls["attrs"] = read_attributes(r, pool)
    return cls


# ---------------------------------------------------------------- instructions

MNEMONICS = (
    "nop aconst_null iconst_m1 iconst_0 iconst_1 iconst_2 iconst_3 iconst_4 iconst_5 lconst_0 lconst_1 "
    "fconst_0 fconst_1 fconst_2 dconst_0 dconst_1 bipush sipush ldc ldc_w ldc2_w iload lload fload dload "
    "aload iload_0 iload_1 iload_2 iload_3 lload_0 lload_1 lload_2 lload_3 fload_0 fload_1 fload_2 fload_3 "
    "dload_0 dload_1 dload_2 dload_3 aload_0 aload_1 aload_2 aload_3 iaload laload faload daload aaload "
    "baload caload saload istore lstore fstore dstore astore istore_0 istore_1 istore_2 istore_3 lstore_0 "
    "lstore_1 lstore_2 lstore_3 fstore_0 fstore_1 fstore_2 fstore_3 dstore_0 dstore_1 dstore_2 dstore_3 "
    "astore_0 astore_1 astore_2 astore_3 iastore lastore fastore dastore aastore bastore castore sastore pop "
    "pop2 dup dup_x1 dup_x2 dup2 dup2_x1 dup2_x2 swap iadd ladd fadd dadd isub lsub fsub dsub imul lmul fmul "
    "dmul idiv ldiv fdiv ddiv irem lrem frem drem ineg lneg fneg dneg ishl lshl ishr lshr iushr lushr iand "
    "land ior lor ixor lxor iinc i2l i2f i2d l2i l2f l2d f2i f2l f2d d2i d2l d2f i2b i2c i2s lcmp fcmpl fcmpg "
    "dcmpl dcmpg ifeq ifne iflt ifge ifgt ifle if_icmpeq if_icmpne if_icmplt if_icmpge if_icmpgt if_icmple "
    "if_acmpeq if_acmpne goto jsr ret tableswitch lookupswitch ireturn lreturn freturn dreturn areturn return "
    "getstatic putstatic getfield putfield invokevirtual invokespecial invokestatic invokeinterface "
    "invokedynamic new newarray anewarray arraylength athrow checkcast instanceof monitorenter monitorexit "
    "wide multianewarray ifnull ifnonnull goto_w jsr_w").split()
OP = {m: i for i, m in enumerate(MNEMONICS)}

# Operand bytes of javac's instructions (the switches and wide are refused before they matter).
LENGTH = {op: 0 for op in range(len(MNEMONICS))}
for m in ("bipush ldc iload lload fload dload aload istore lstore fstore dstore astore ret newarray").split():
    LENGTH[OP[m]] = 1
for m in ("sipush ldc_w ldc2_w iinc getstatic putstatic getfield putfield invokevirtual invokespecial "
          "invokestatic new anewarray checkcast instanceof ifnull ifnonnull goto jsr").split():
    LENGTH[OP[m]] = 2
for op in range(OP["ifeq"], OP["if_acmpne"] + 1):
    LENGTH[op] = 2
LENGTH[OP["multianewarray"]] = 3
for m in ("invokeinterface invokedynamic goto_w jsr_w").split():
    LENGTH[OP[m]] = 4

BRANCHES = set(range(OP["ifeq"], OP["jsr"] + 1)) | {OP["ifnull"], OP["ifnonnull"]}
WIDE_BRANCHES = {OP["goto_w"], OP["jsr_w"]}

REFUSED = {
    OP["tableswitch"]: "switch is not available in scripts",
    OP["lookupswitch"]: "switch is not available in scripts",
    OP["athrow"]: "throw is not available in scripts",
    OP["invokedynamic"]: "invokedynamic (lambdas, method references) is not available in scripts",
    OP["invokeinterface"]: "interface calls are not available in scripts",
    OP["checkcast"]: "casts between classes are not available in scripts",
    OP["instanceof"]: "instanceof is not available in scripts",
    OP["monitorenter"]: "synchronized is not available in scripts",
    OP["monitorexit"]: "synchronized is not available in scripts",
    OP["wide"]: "too many locals or too large an increment (wide) for a script",
}


class Instruction:
    def __init__(self, offset, op, operands, line):
        self.offset = offset
        self.op = op
        self.operands = operands  # signed or unsigned as the instruction reads them
        self.line = line


def line_table(code_attrs):
    table = []
    for name, body in code_attrs:
        if name == "LineNumberTable":
            n = struct.unpack(">H", body[:2])[0]
            for k in range(n):
                table.append(struct.unpack(">HH", body[2 + 4 * k:6 + 4 * k]))
    return sorted(table)


def line_at(table, offset):
    line = 0
    for pc, ln in table:
        if pc <= offset:
            line = ln
    return line


def decode(code, lines, where):
    out = []
    pos = 0
    while pos < len(code):
        op = code[pos]
        line = line_at(lines, pos)
        if op >= len(MNEMONICS):
            raise ScriptError("%s:%d: unknown opcode 0x%02x" % (where, line, op))
        if op in REFUSED:
            raise ScriptError("%s:%d: %s" % (where, line, REFUSED[op]))
        raw = code[pos + 1:pos + 1 + LENGTH[op]]
        if op in (OP["bipush"],):
            operands = [struct.unpack(">b", raw)[0]]
        elif op == OP["sipush"] or op in BRANCHES:
            operands = [struct.unpack(">h", raw)[0]]
        elif op in WIDE_BRANCHES:
            operands = [struct.unpack(">i", raw)[0]]
        elif op == OP["iinc"]:
            operands = [raw[0], struct.unpack(">b", raw[1:])[0]]
        elif op == OP["multianewarray"]:
            operands = [struct.unpack(">H", raw[:2])[0], raw[2]]
        elif LENGTH[op] == 2:
            operands = [struct.unpack(">H", raw)[0]]
        elif LENGTH[op] == 1:
            operands = [raw[0]]
        else:
            operands = []
        out.append(Instruction(pos, op, operands, line))
        pos += 1 + LENGTH[op]
    return out


# ---------------------------------------------------------------- value categories on the stack

def desc_types(desc):
    """The parameter types and the return type of a method descriptor."""
    params, i = [], desc.index("(") + 1
    while desc[i] != ")":
        j = i
        while desc[j] == "[":
            j += 1
        j = desc.index(";", j) + 1 if desc[j] == "L" else j + 1
        params.append(desc[i:j])
        i = j
    return params, desc[i + 1:]


def category(t):
    return 2 if t in ("J", "D") else 1


def simple_effects():
    """Pops and pushes (categories, top last) of the instructions that need no pool look-up."""
    e = {}

    def put(names, pops, pushes):
        for n in names.split():
            e[OP[n]] = (pops, pushes)
    put("nop iinc goto goto_w ret return", [], [])
    put("aconst_null iconst_m1 iconst_0 iconst_1 iconst_2 iconst_3 iconst_4 iconst_5 fconst_0 fconst_1 fconst_2 "
        "bipush sipush ldc ldc_w iload fload aload iload_0 iload_1 iload_2 iload_3 fload_0 fload_1 fload_2 fload_3 "
        "aload_0 aload_1 aload_2 aload_3 new jsr jsr_w", [], [1])
    put("lconst_0 lconst_1 dconst_0 dconst_1 ldc2_w lload dload lload_0 lload_1 lload_2 lload_3 dload_0 dload_1 "
        "dload_2 dload_3", [], [2])
    put("iaload faload aaload baload caload saload", [1, 1], [1])
    put("laload daload", [1, 1], [2])
    put("istore fstore astore istore_0 istore_1 istore_2 istore_3 fstore_0 fstore_1 fstore_2 fstore_3 astore_0 "
        "astore_1 astore_2 astore_3 pop ifeq ifne iflt ifge ifgt ifle ifnull ifnonnull ireturn freturn areturn "
        "monitorenter monitorexit athrow", [1], [])
    put("lstore dstore lstore_0 lstore_1 lstore_2 lstore_3 dstore_0 dstore_1 dstore_2 dstore_3 lreturn dreturn",
        [2], [])
    put("iastore fastore aastore bastore castore sastore", [1, 1, 1], [])
    put("lastore dastore", [1, 1, 2], [])
    put("iadd fadd isub fsub imul fmul idiv fdiv irem frem ishl ishr iushr iand ior ixor fcmpl fcmpg", [1, 1], [1])
    put("ladd dadd lsub dsub lmul dmul ldiv ddiv lrem drem land lor lxor", [2, 2], [2])
    put("lshl lshr lushr", [2, 1], [2])
    put("ineg fneg i2f f2i i2b i2c i2s newarray anewarray arraylength checkcast instanceof", [1], [1])
    put("lneg dneg l2d d2l", [2], [2])
    put("i2l i2d f2l f2d", [1], [2])
    put("l2i l2f d2i d2f", [2], [1])
    put("lcmp dcmpl dcmpg", [2, 2], [1])
    put("if_icmpeq if_icmpne if_icmplt if_icmpge if_icmpgt if_icmple if_acmpeq if_acmpne", [1, 1], [])
    return e


SIMPLE = simple_effects()
ENDS = {OP[n] for n in "goto goto_w ireturn lreturn freturn dreturn areturn return athrow ret".split()}


def stack_categories(instructions, member_ref, where):
    """The categories on the stack before each instruction (top last), following every path."""
    at = {ins.offset: k for k, ins in enumerate(instructions)}
    before = [None] * len(instructions)
    work = [(0, [])]
    try:
        _follow(instructions, member_ref, where, at, before, work)
    except IndexError:
        raise ScriptError("%s: cannot follow the operand stack" % where)
    return before


def _follow(instructions, member_ref, where, at, before, work):
    while work:
        k, stack = work.pop()
        while k < len(instructions):
            if before[k] is not None:
                break
            before[k] = list(stack)
            ins = instructions[k]
            op = ins.op
            s = list(stack)

            def pop(cats):
                for c in reversed(cats):
                    if not s or s[-1] != c:
                        raise ScriptError("%s:%d: cannot follow the operand stack" % (where, ins.line))
                    s.pop()
            if op in SIMPLE:
                pops, pushes = SIMPLE[op]
                pop(pops)
                s.extend(pushes)
            elif op in (OP["getstatic"], OP["putstatic"], OP["getfield"], OP["putfield"]):
                t = member_ref(ins.operands[0])[2]
                if op == OP["getstatic"]:
                    s.append(category(t))
                elif op == OP["putstatic"]:
                    pop([category(t)])
                elif op == OP["getfield"]:
                    pop([1])
                    s.append(category(t))
                else:
                    pop([1, category(t)])
            elif op in (OP["invokevirtual"], OP["invokespecial"], OP["invokestatic"]):
                params, ret = desc_types(member_ref(ins.operands[0])[2])
                pop(([] if op == OP["invokestatic"] else [1]) + [category(p) for p in params])
                if ret != "V":
                    s.append(category(ret))
            elif op == OP["multianewarray"]:
                pop([1] * ins.operands[1])
                s.append(1)
            elif op == OP["pop2"]:
                s.pop() if s[-1] == 2 else pop([1, 1])
            elif op == OP["dup"]:
                s.append(s[-1])
            elif op == OP["dup_x1"]:
                s.insert(len(s) - 2, s[-1])
            elif op == OP["dup_x2"]:
                s.insert(len(s) - (2 if s[-2] == 2 else 3), s[-1])
            elif op == OP["dup2"]:
                s.extend(s[-1:] if s[-1] == 2 else s[-2:])
            elif op == OP["dup2_x1"]:
                top = s[-1:] if s[-1] == 2 else s[-2:]
                rest = s[:-len(top)]
                s = rest[:-1] + top + rest[-1:] + top
            elif op == OP["dup2_x2"]:
                top = s[-1:] if s[-1] == 2 else s[-2:]
                rest = s[:-len(top)]
                under = rest[-1:] if rest[-1] == 2 else rest[-2:]
                s = rest[:-len(under)] + top + under + top
            elif op == OP["swap"]:
                s[-1], s[-2] = s[-2], s[-1]
            else:
                raise ScriptError("%s:%d: %s is not available in scripts" % (where, ins.line, MNEMONICS[op]))
            if op in BRANCHES or op in WIDE_BRANCHES:
                target = ins.offset + ins.operands[0]
                if target not in at:
                    raise ScriptError("%s:%d: branch into an instruction" % (where, ins.line))
                work.append((at[target], s if op != OP["jsr"] else s))
            if op in ENDS:
                break
            stack = s
            k += 1


def two_slot_form(op, cats):
    """The camera's instruction for javac's two-word stack instruction, by what it moves."""
    top = cats[-1] if cats else 1
    if op == OP["pop2"]:
        return OP["pop"] if top == 2 else op
    if op == OP["dup2"]:
        return OP["dup"] if top == 2 else op
    if op == OP["dup_x2"]:
        return OP["dup_x1"] if cats[-2] == 2 else op
    if op == OP["dup2_x1"]:
        return OP["dup_x1"] if top == 2 else op
    if op == OP["dup2_x2"]:
        if top == 2:
            return OP["dup_x1"] if cats[-2] == 2 else OP["dup_x2"]
        return OP["dup2_x1"] if cats[-3] == 2 else op
    return op


# ---------------------------------------------------------------- the camera's constant pool

STRING_METHODS = {("<init>", "()V"), ("<init>", "([B)V"), ("getBytes", "()[B"), ("charAt", "(I)C"),
                  ("substring", "(II)LZOR/String;"), ("indexOf", "(LZOR/String;)I"),
                  ("compareTo", "(LZOR/String;)I"), ("length", "()I")}
# ZOR.Strings.toX(s) stands for the String method s.toX().
STRINGS_CONVERSIONS = {"toInteger": "()I", "toFloat": "()F", "toDouble": "()D"}


def rename(text):
    return text.replace("java/lang/String;", "ZOR/String;") if "java/lang/String" in text else text


def descriptor_form(name):
    if name.startswith("["):
        return rename(name)
    if name == "java/lang/String":
        return "LZOR/String;"
    return "L%s;" % name


class CameraPool:
    """javac's entries at their indexes, 64-bit ones in one entry, and entries added behind them."""

    def __init__(self, pool):
        self.entries = []
        for e in pool:
            self.entries.append(e if e is not None else (1, ""))
        self.utf8 = {}

    def add(self, entry):
        for i, e in enumerate(self.entries):
            if e == entry:
                return i
        self.entries.append(entry)
        if len(self.entries) > 0xFFFF:
            raise ScriptError("script too large: more than 65535 constants")
        return len(self.entries) - 1

    def add_utf8(self, text):
        return self.add((1, text))

    def add_class(self, descriptor):
        return self.add((7, self.add_utf8(descriptor)))

    def add_ref(self, tag, cls_descriptor, name, desc):
        nat = self.add((12, self.add_utf8(name), self.add_utf8(desc)))
        return self.add((tag, self.add_class(cls_descriptor), nat))

    def write(self):
        out = bytearray(struct.pack(">H", len(self.entries)))
        for e in self.entries:
            tag = e[0]
            out.append(tag)
            if tag == 1:
                b = e[1].encode("utf-8", "surrogateescape")
                out += struct.pack(">H", len(b)) + b
            elif tag in (3, 4):
                out += struct.pack(">I", e[1])
            elif tag in (5, 6):
                out += struct.pack(">Q", e[1])
            elif tag in (7, 8):
                out += struct.pack(">H", e[1])
            else:
                out += struct.pack(">HH", e[1], e[2])
        return out


# ---------------------------------------------------------------- conversion

ACC_STATIC = 0x0008
ACC_INTERFACE = 0x0200


def field_line(source, name):
    for n, text in enumerate(source.splitlines(), 1):
        if re.search(r"\b%s\b" % re.escape(name), text):
            return n
    return 0


def is_default_constructor(method, instructions):
    ops = [i.op for i in instructions]
    return method["name"] == "<init>" and method["desc"] == "()V" and ops == [
        OP["aload_0"], OP["invokespecial"], OP["return"]]


def convert(data, source="", source_name="script", attributes=()):
    cls = read_class(data)
    pool = cls["pool"]
    where = source_name

    def utf8(i):
        return pool[i][1]

    def class_name(i):
        return utf8(pool[i][1])

    def member_ref(i):
        e = pool[i]
        nat = pool[e[2]]
        return class_name(e[1]), utf8(nat[1]), utf8(nat[2])

    this = class_name(cls["this"])
    if cls["access"] & ACC_INTERFACE or cls["interfaces"]:
        raise ScriptError("%s:%d: interfaces are not available in scripts" % (where, field_line(source, "interface")))
    tools = {}
    for f in cls["fields"]:
        if f["access"] & ACC_STATIC and f["desc"] in ("LZOR/Sensor;", "LZOR/Product;"):
            tools[f["name"]] = f["desc"]
        else:
            raise ScriptError("%s:%d: field %s: a script declares only tools (static ZOR.Sensor Name;) and "
                              "products (static ZOR.Product Name;)" % (where, field_line(source, f["name"]),
                                                                      f["name"]))
    own_static = {(m["name"], m["desc"]) for m in cls["methods"] if m["access"] & ACC_STATIC}

    cp = CameraPool(pool)
    # Class names in descriptor form, descriptors with the camera's String. A text used only as a
    # class name (or only as a descriptor) changes in place; one shared with other uses, such as a
    # string literal of the same text, stays and the class or descriptor gets its own entry.
    uses = {}
    for e in pool:
        if e and e[0] == 7:
            uses.setdefault(e[1], set()).add("class")
        elif e and e[0] == 8:
            uses.setdefault(e[1], set()).add("literal")
        elif e and e[0] == 12:
            uses.setdefault(e[1], set()).add("name")
            uses.setdefault(e[2], set()).add("descriptor")
    for kind in ("fields", "methods"):
        for member in cls[kind]:
            for i, e in enumerate(pool):
                if e and e[0] == 1 and e[1] == member["desc"]:
                    uses.setdefault(i, set()).add("descriptor")
    for i, e in enumerate(pool):
        if e and e[0] == 7:
            text = descriptor_form(utf8(e[1]))
            if uses[e[1]] == {"class"}:
                cp.entries[e[1]] = (1, text)
            else:
                cp.entries[i] = (7, cp.add_utf8(text))
    for i, e in enumerate(pool):
        if e and e[0] == 12:
            text = rename(utf8(e[2]))
            if uses[e[2]] == {"descriptor"}:
                cp.entries[e[2]] = (1, text)
            else:
                cp.entries[i] = (12, e[1], cp.add_utf8(text))

    out_methods = []
    for m in cls["methods"]:
        code_attr = [b for n, b in m["attrs"] if n == "Code"]
        if not code_attr:
            raise ScriptError("%s:0: method %s has no code" % (where, m["name"]))
        body = code_attr[0]
        max_stack, max_locals, code_len = struct.unpack(">HHI", body[:8])
        code = body[8:8 + code_len]
        r = Reader(body)
        r.pos = 8 + code_len
        exceptions = r.u2()
        r.take(8 * exceptions)
        lines = line_table(read_attributes(r, pool))
        method_where = where
        first_line = lines[0][1] if lines else 0
        instructions = decode(code, lines, method_where)
        if exceptions:
            raise ScriptError("%s:%d: try/catch is not available in scripts" % (where, first_line))
        if is_default_constructor(m, instructions):
            continue
        if not m["access"] & ACC_STATIC:
            what = "constructors" if m["name"] == "<init>" else "instance method %s" % m["name"]
            raise ScriptError("%s:%d: %s: a script's methods are static" % (where, first_line, what))
        if m["name"] == "<clinit>":
            raise ScriptError("%s:%d: static initialisers are not available in scripts" % (where, first_line))
        out_methods.append(convert_method(m, instructions, lines, max_stack, max_locals, cp, pool, member_ref,
                                          class_name, this, tools, own_static, where))

    for tag in {e[0] for e in pool if e}:
        if tag > 12:
            raise ScriptError("%s:0: method handles and dynamic constants are not available in scripts" % where)

    out = bytearray(struct.pack(">IHH", 0xCAFEBABE, cls["minor"], cls["major"]))
    source_attr = cp.add_utf8("ZOR.SourceText")
    extra = [(cp.add_utf8(name), value.encode("latin-1", "replace")) for name, value in attributes]
    code_name = cp.add_utf8("Code")
    lines_name = cp.add_utf8("LineNumberTable")
    method_records = []
    for m in out_methods:
        rec = bytearray(struct.pack(">HHHH", m["access"], cp.add_utf8(m["name"]), cp.add_utf8(rename(m["desc"])), 1))
        code = bytearray(struct.pack(">HHI", m["locals"], m["stack"], len(m["code"])))
        for op, operands in m["code"]:
            code += encode(op, operands)
        lt = bytearray()
        for index, line in m["lines"]:
            lt += struct.pack(">HH", index, line)
        code += struct.pack(">HH", 0, 1)
        code += struct.pack(">HIH", lines_name, 4 * len(m["lines"]) + 2, len(m["lines"])) + lt
        rec += struct.pack(">HI", code_name, len(code)) + code
        method_records.append(rec)
    out += cp.write()
    out += struct.pack(">HHHHHH", cls["access"], cls["this"], cls["super"], 0, 0, len(method_records))
    for rec in method_records:
        out += rec
    src = source.encode("latin-1", "replace")
    out += struct.pack(">HHI", 1 + len(extra), source_attr, len(src)) + src
    for name_index, value in extra:
        out += struct.pack(">HI", name_index, len(value)) + value
    return bytes(out)


def encode(op, operands):
    if op in (OP["bipush"],):
        return struct.pack(">Bb", op, operands[0])
    if op == OP["sipush"] or op in BRANCHES:
        return struct.pack(">Bh", op, operands[0])
    if op in WIDE_BRANCHES:
        return struct.pack(">Bi", op, operands[0])
    if op == OP["iinc"]:
        return struct.pack(">BBb", op, operands[0], operands[1])
    if op == OP["multianewarray"]:
        return struct.pack(">BHB", op, operands[0], operands[1])
    if LENGTH[op] == 2:
        return struct.pack(">BH", op, operands[0])
    if LENGTH[op] == 1:
        return struct.pack(">BB", op, operands[0])
    return struct.pack(">B", op)


LOADS_STORES = {}
for _kind in "ilfda":
    for _base in ("load", "store"):
        LOADS_STORES[OP[_kind + _base]] = (_kind + _base, None)
        for _n in range(4):
            LOADS_STORES[OP["%s%s_%d" % (_kind, _base, _n)]] = (_kind + _base, _n)


def convert_method(m, instructions, lines, max_stack, max_locals, cp, pool, member_ref, class_name, this, tools,
                   own_static, where):
    params, _ = desc_types(m["desc"])
    # javac gives a long or double parameter two locals; the camera gives every value one.
    slot_map, slot = {}, 0
    for k, p in enumerate(params):
        slot_map[slot] = k
        slot += category(p)
    param_slots = slot

    def local(n):
        return slot_map.get(n, n) if n < param_slots else n

    cats = stack_categories(instructions, member_ref, where)
    index_of = {ins.offset: k for k, ins in enumerate(instructions)}
    out = []
    for k, ins in enumerate(instructions):
        op, operands, line = ins.op, list(ins.operands), ins.line
        here = "%s:%d" % (where, line)
        if op in LOADS_STORES:
            base, n = LOADS_STORES[op]
            n = operands[0] if n is None else n
            n = local(n)
            op, operands = (OP["%s_%d" % (base, n)], []) if n < 4 else (OP[base], [n])
        elif op == OP["iinc"]:
            operands[0] = local(operands[0])
        elif op in BRANCHES or op in WIDE_BRANCHES:
            operands = [index_of[ins.offset + operands[0]]]
        elif op in (OP["pop2"], OP["dup_x2"], OP["dup2"], OP["dup2_x1"], OP["dup2_x2"]):
            op = two_slot_form(op, cats[k])
        elif op in (OP["ldc"], OP["ldc_w"]):
            if pool[operands[0]][0] == 7:
                raise ScriptError("%s: class literals are not available in scripts" % here)
        elif op in (OP["getstatic"], OP["putstatic"], OP["getfield"], OP["putfield"]):
            op, operands = convert_field(op, operands[0], cp, member_ref, this, tools, here)
        elif op in (OP["invokevirtual"], OP["invokespecial"], OP["invokestatic"]):
            op, operands = convert_call(op, operands[0], cp, member_ref, this, own_static, here)
        elif op == OP["new"]:
            name = class_name(operands[0])
            if not (name.startswith("ZOR/") or name == "java/lang/String"):
                hint = " (join strings with ZOR.System.concat)" if name.startswith("java/lang/StringB") else ""
                raise ScriptError("%s: new %s is not available in scripts%s" % (here, name.replace("/", "."), hint))
        out.append((op, operands))
    table = []
    for pc, line in lines:
        if pc in index_of and (not table or table[-1][1] != line):
            table.append((index_of[pc], line))
    return {"access": m["access"], "name": m["name"], "desc": m["desc"], "locals": max_locals, "stack": max_stack,
            "code": out, "lines": table}


def convert_field(op, index, cp, member_ref, this, tools, here):
    cls, name, desc = member_ref(index)
    if cls == this:
        if name not in tools:
            raise ScriptError("%s: field %s is not available in scripts" % (here, name))
        if op != OP["getstatic"]:
            raise ScriptError("%s: the tool or product %s cannot be assigned" % (here, name))
        # By name: the camera binds the tool (or product) of that name when the script reads it.
        return op, [cp.add_ref(9, "L%s;" % desc[1:-1], name, desc)]
    if cls == "ZOR/Sensor":
        if op in (OP["getstatic"], OP["putstatic"]):
            raise ScriptError("%s: Sensor results are read from a tool" % here)
        # Result names: '$' stands for '.' ("Point$X" is "Point.X").
        return op, [cp.add_ref(9, "LZOR/Sensor;", name.replace("$", "."), rename(desc))]
    if not cls.startswith("ZOR/"):
        raise ScriptError("%s: field %s.%s is not available in scripts" % (here, cls.replace("/", "."), name))
    return op, [index]


def convert_call(op, index, cp, member_ref, this, own_static, here):
    cls, name, desc = member_ref(index)
    if cls == this:
        if op != OP["invokestatic"] or (name, desc) not in own_static:
            raise ScriptError("%s: %s: a script calls only its own static methods" % (here, name))
        return op, [index]
    if cls == "ZOR/Sensor" and re.search(r"\$(get|set)$", name):
        # Indexed results: Name$get(i) reads, Name$set(i, v) writes the element i.
        result, access = name.rsplit("$", 1)
        params, ret = desc_types(desc)
        value = ret if access == "get" else params[1]
        new_op = OP["getfield"] if access == "get" else OP["putfield"]
        return new_op, [cp.add_ref(9, "LZOR/Sensor;", result.replace("$", "."), "[" + rename(value))]
    if cls == "ZOR/Strings":
        if name not in STRINGS_CONVERSIONS:
            raise ScriptError("%s: ZOR.Strings.%s is not available" % (here, name))
        return OP["invokevirtual"], [cp.add_ref(10, "LZOR/String;", name, STRINGS_CONVERSIONS[name])]
    if cls == "java/lang/String":
        if (name, rename(desc)) not in STRING_METHODS:
            raise ScriptError("%s: String.%s is not available on the camera" % (here, name))
        return op, [index]
    if cls.startswith("ZOR/"):
        return op, [index]
    hint = " (join strings with ZOR.System.concat)" if cls.startswith("java/lang/StringB") else ""
    raise ScriptError("%s: %s.%s is not available in scripts%s" % (here, cls.replace("/", "."), name, hint))


# ---------------------------------------------------------------- command line

def compile_java(path, output, attributes=()):
    source_dir = os.path.dirname(os.path.abspath(path))
    base = os.path.splitext(os.path.basename(path))[0]
    with tempfile.TemporaryDirectory() as build:
        javac = subprocess.run(["javac", "--release", "8", "-nowarn", "-encoding", "ISO-8859-1", "-g:source,lines",
                                "-implicit:none", "-sourcepath", STUBS, "-d", build, path],
                               capture_output=True, text=True)
        if javac.returncode != 0:
            raise ScriptError(javac.stderr.strip() or "javac failed")
        made = []
        for root, _, files in os.walk(build):
            made += [os.path.join(root, f) for f in files if f.endswith(".class")]
        mine = [f for f in made if os.path.basename(f) == base + ".class"]
        if len(made) != 1 or not mine:
            raise ScriptError("%s: a script is one class (no inner, local or anonymous classes, no package)" % path)
        with open(mine[0], "rb") as f:
            data = f.read()
    with open(path, encoding="latin-1") as f:
        source = f.read()
    converted = convert(data, source, os.path.basename(path), attributes)
    with open(output or os.path.join(source_dir, base + ".class"), "wb") as f:
        f.write(converted)


def convert_file(inp, out, attributes=()):
    with open(inp, "rb") as f:
        data = f.read()
    source, name = "", os.path.basename(inp)
    cls = read_class(data)
    for attr, body in cls["attrs"]:
        if attr == "SourceFile":
            name = cls["pool"][struct.unpack(">H", body)[0]][1]
            candidate = os.path.join(os.path.dirname(os.path.abspath(inp)), name)
            if os.path.exists(candidate):
                with open(candidate, encoding="latin-1") as f:
                    source = f.read()
    with open(out, "wb") as f:
        f.write(convert(data, source, name, attributes))


def main(argv):
    attributes = []
    while len(argv) >= 2 and argv[0] == "--attr" and "=" in argv[1]:
        name, value = argv[1].split("=", 1)
        if not name or name == "ZOR.SourceText":
            sys.stderr.write("error: --attr needs a name other than ZOR.SourceText\n")
            return 2
        attributes.append((name, value))
        argv = argv[2:]
    try:
        if len(argv) == 3 and argv[0] == "--convert":
            convert_file(argv[1], argv[2], attributes)
        elif len(argv) in (1, 3) and argv[0].endswith(".java") and (len(argv) == 1 or argv[1] == "-o"):
            compile_java(argv[0], argv[2] if len(argv) == 3 else None, attributes)
        else:
            sys.stderr.write(__doc__)
            return 2
    except ScriptError as e:
        sys.stderr.write("error: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
