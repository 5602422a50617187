#!/usr/bin/python3
"""Writes src/host_api/ort_tables.h from the host ABI fact sheet.

    tools/gen_host_abi.py <fact-sheet-dir> [output-header]

The fact sheet lists every slot of the host's function tables (*-slots.tsv) and
the member tables of the records a plug-in fills (callback-tables.md). This
script turns them into C++ structs with one typed function pointer per slot and
a static_assert on the offset of every slot and member. It is run by hand when
the sheet changes; the build only reads the committed header.
"""

import csv
import pathlib
import re
import sys

TABLES = [
    # (tsv file, struct name, expected slot count, what it is)
    ("ortapibase-slots.tsv", "OrtApiBase", 2, "the entry table returned by OrtGetApiBase()"),
    ("ortapi-slots.tsv", "OrtApi", 426, "the main table, from OrtApiBase::GetApi"),
    ("ortepapi-slots.tsv", "OrtEpApi", 74, "the plug-in table, from OrtApi::GetEpApi (slot 317)"),
    ("ortmodeleditorapi-slots.tsv", "OrtModelEditorApi", 20,
     "from OrtApi::GetModelEditorApi (slot 291)"),
    ("ortcompileapi-slots.tsv", "OrtCompileApi", 16, "from OrtApi::GetCompileApi (slot 294)"),
    ("ortinteropapi-slots.tsv", "OrtInteropApi", 13, "from OrtApi::GetInteropApi (slot 395)"),
]

# Notes the generated header carries next to a member.
MEMBER_NOTES = {
    ("OrtEpFactory", "CreateDataTransfer"): [
        "The host calls CreateDataTransfer during RegisterExecutionProviderLibrary",
        "and crashes on a null entry, so it must be present. Success with",
        "*data_transfer left null means no data-transfer object is needed.",
    ],
    ("OrtEpFactory", "ort_version_supported"): [
        "The host never calls or reads a member newer than this version.",
    ],
    ("OrtEp", "ort_version_supported"): [
        "The host never calls or reads a member newer than this version.",
    ],
}

CXX_KEYWORDS = {"new", "delete", "this", "class", "template", "operator", "default", "register"}


def c_type_text(text: str) -> str:
    """Drops C's elaborated-type keywords, which C++ does not need."""
    text = re.sub(r"\benum\s+", "", text)
    text = re.sub(r"\bstruct\s+", "", text)
    return text.strip()


def check_names(params: str, where: str) -> None:
    for word in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", params):
        if word in CXX_KEYWORDS:
            sys.exit(f"gen_host_abi: {where}: parameter name '{word}' is a C++ keyword")


def slot_member(name: str, signature: str, where: str) -> str:
    open_at = signature.index("(")
    ret = c_type_text(signature[:open_at])
    params = c_type_text(signature[open_at:])
    check_names(params, where)
    return f"{ret} (*{name}){params};"


def read_slots(path: pathlib.Path):
    with path.open(newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    for i, row in enumerate(rows):
        if int(row["slot"]) != i:
            sys.exit(f"gen_host_abi: {path.name}: row {i} has slot {row['slot']}")
    return rows


def split_function_type(text: str):
    """'R (*)(params) trailing words' -> ('R', '(params)'), or None for data."""
    marker = text.find("(*)")
    if marker < 0:
        return None
    ret = text[:marker]
    depth = 0
    start = marker + 3
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return ret.strip(), text[start:i + 1]
    sys.exit(f"gen_host_abi: unbalanced function type: {text}")


def read_member_tables(path: pathlib.Path):
    """Yields (struct, size or None, [(pos, offset, member, type, added)])."""
    lines = path.read_text().splitlines()
    tables = []
    i = 0
    last_title = None
    while i < len(lines):
        line = lines[i]
        m = re.search(r"`(Ort[A-Za-z]+)`[^`]*\((?:\d+ members, )?(\d+) bytes", line)
        if m:
            last_title = (m.group(1), int(m.group(2)))
        if line.startswith("| pos | offset | member | type"):
            rows = []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                pos, offset, member, typ, added = cells[:5]
                # The type is the first code span; prose may follow it.
                span = re.match(r"`([^`]*)`", typ)
                typ = span.group(1) if span else typ
                rows.append((int(pos), int(offset), member.strip("`"), typ, added))
                i += 1
            if last_title is None:
                sys.exit("gen_host_abi: member table without a title")
            tables.append((last_title[0], last_title[1], rows))
            last_title = None
            continue
        i += 1
    return tables


def member_decl(struct: str, member: str, typ: str) -> str:
    fn = split_function_type(typ)
    if fn is not None:
        ret, params = fn
        check_names(params, f"{struct}::{member}")
        return f"{c_type_text(ret)} (*{member}){c_type_text(params)};"
    return f"{c_type_text(typ)} {member};"


def note_lines(struct: str, member: str, indent: str):
    return [f"{indent}// {n}" for n in MEMBER_NOTES.get((struct, member), [])]


def main() -> None:
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sheet = pathlib.Path(sys.argv[1])
    out = pathlib.Path(sys.argv[2]) if len(sys.argv) == 3 else (
        pathlib.Path(__file__).resolve().parent.parent / "src/host_api/ort_tables.h")

    o = []
    o.append("// Generated from the host ABI fact sheet by tools/gen_host_abi.py; do not edit.")
    o.append("//")
    o.append("// The host's function tables as exact slot lists, and the records a plug-in")
    o.append("// fills, member for member. A slot is the 0-based index of a function pointer")
    o.append("// in its table; tables only grow at the end, so a slot never moves. Every slot")
    o.append("// and member offset is checked below. The comment before each slot gives its")
    o.append("// index and the API version that added it.")
    o.append("//")
    o.append("// Element types 24-26 follow the binary, not a header's declaration order")
    o.append("// (see ort_types.h). The host calls OrtEpFactory::CreateDataTransfer when a")
    o.append("// plug-in library is registered, so that entry must be present.")
    o.append("#pragma once")
    o.append("")
    o.append("#include <cstddef>")
    o.append("#include <cstdint>")
    o.append("")
    o.append('#include "host_api/ort_types.h"')
    o.append("")
    o.append("namespace zendra_ort_sys {")
    o.append("")

    for tsv, struct, count, what in TABLES:
        rows = read_slots(sheet / tsv)
        if len(rows) != count:
            sys.exit(f"gen_host_abi: {tsv} has {len(rows)} slots, expected {count}")
        o.append(f"// {struct}: {what}; {count} slots.")
        o.append(f"struct {struct} {{")
        for row in rows:
            basis = row["version_basis"]
            extra = ""
            if ";" in basis:
                extra = "; " + basis.split(";", 1)[1].strip()
            o.extend(note_lines(struct, row["name"], "  "))
            o.append(f"  // {row['slot']}, v{row['api_version_added']}{extra}")
            o.append("  " + slot_member(row["name"], row["signature"], f"{struct}::{row['name']}"))
        o.append("};")
        o.append(f"inline constexpr size_t k{struct}SlotCount = {count};")
        o.append(f"static_assert(sizeof({struct}) == {count} * sizeof(void*));")
        for row in rows:
            o.append(f"static_assert(offsetof({struct}, {row['name']}) == "
                     f"{row['slot']} * sizeof(void*));")
        o.append("")

    o.append("// Records the plug-in lays out and fills. Each starts with the version the")
    o.append("// plug-in was written against; the host treats later members as absent.")
    o.append("")
    for struct, size, rows in read_member_tables(sheet / "callback-tables.md"):
        o.append(f"struct {struct} {{")
        for pos, offset, member, typ, added in rows:
            o.extend(note_lines(struct, member, "  "))
            o.append(f"  // {pos}, added {added}")
            o.append("  " + member_decl(struct, member, typ))
        o.append("};")
        o.append(f"static_assert(sizeof({struct}) == {size});")
        for pos, offset, member, typ, added in rows:
            o.append(f"static_assert(offsetof({struct}, {member}) == {offset});")
        o.append("")

    o.append("// Exports of a plug-in library.")
    o.append("using CreateEpFactoriesFn = OrtStatus* (*)(const char* registered_name,")
    o.append("                                           const OrtApiBase* ort_api_base,")
    o.append("                                           const OrtLogger* default_logger,")
    o.append("                                           OrtEpFactory** factories, size_t max_factories,")
    o.append("                                           size_t* num_factories);")
    o.append("using ReleaseEpFactoryFn = OrtStatus* (*)(OrtEpFactory* factory);")
    o.append("")
    o.append("}  // namespace zendra_ort_sys")
    out.write_text("\n".join(o) + "\n")


if __name__ == "__main__":
    main()
