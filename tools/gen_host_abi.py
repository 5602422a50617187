#!/usr/bin/python3
"""Writes the host function tables under src/host_api from the host ABI fact sheet.

    tools/gen_host_abi.py <fact-sheet-dir> [output-dir]

The fact sheet lists every slot of the host's function tables (*-slots.tsv) and
the member tables of the records a plug-in fills (callback-tables.md). This
script turns them into C++ structs with one typed function pointer per slot and
a static_assert on the offset of every slot and member: the entry and main
tables (ort_table_api.h), the tables the main one hands out
(ort_table_sub_apis.h), the records (ort_plugin.h), and ort_tables.h, which
includes them all. A table too long for one file keeps its slot list in
fragments cut at API-version boundaries (ort_table_<table>_v<first>_v<last>.inc),
included inside its struct. It is run by hand when the sheet changes; the build
only reads the committed headers.
"""

import csv
import pathlib
import re
import sys

TABLES = [
    # (tsv file, struct name, expected slot count, what it is, header)
    ("ortapibase-slots.tsv", "OrtApiBase", 2, "the entry table returned by OrtGetApiBase()",
     "ort_table_api.h"),
    ("ortapi-slots.tsv", "OrtApi", 426, "the main table, from OrtApiBase::GetApi",
     "ort_table_api.h"),
    ("ortepapi-slots.tsv", "OrtEpApi", 74, "the plug-in table, from OrtApi::GetEpApi (slot 317)",
     "ort_table_sub_apis.h"),
    ("ortmodeleditorapi-slots.tsv", "OrtModelEditorApi", 20,
     "from OrtApi::GetModelEditorApi (slot 291)", "ort_table_sub_apis.h"),
    ("ortcompileapi-slots.tsv", "OrtCompileApi", 16, "from OrtApi::GetCompileApi (slot 294)",
     "ort_table_sub_apis.h"),
    ("ortinteropapi-slots.tsv", "OrtInteropApi", 13, "from OrtApi::GetInteropApi (slot 395)",
     "ort_table_sub_apis.h"),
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


# A file past this size is hard to read and review: slot lists longer than
# FRAGMENT_BYTES go to fragments, and no file written may exceed LIMIT_BYTES.
FRAGMENT_BYTES = 30_000
LIMIT_BYTES = 40_000

GENERATED = "// Generated from the host ABI fact sheet by tools/gen_host_abi.py; do not edit."


def snake(name: str) -> str:
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def slot_lines(struct: str, rows) -> list:
    o = []
    for row in rows:
        basis = row["version_basis"]
        extra = ""
        if ";" in basis:
            extra = "; " + basis.split(";", 1)[1].strip()
        o.extend(note_lines(struct, row["name"], "  "))
        o.append(f"  // {row['slot']}, v{row['api_version_added']}{extra}")
        o.append("  " + slot_member(row["name"], row["signature"], f"{struct}::{row['name']}"))
    return o


def text_bytes(lines) -> int:
    return sum(len(line) + 1 for line in lines)


def version_runs(rows):
    """The slots in runs of one API version each, in slot order."""
    runs = []
    for row in rows:
        if runs and runs[-1][0]["api_version_added"] == row["api_version_added"]:
            runs[-1].append(row)
        else:
            runs.append([row])
    return runs


def fragments(struct: str, rows):
    """The slot list in pieces of about equal size, cut between API versions."""
    runs = version_runs(rows)
    sizes = [text_bytes(slot_lines(struct, run)) for run in runs]
    total = sum(sizes)
    count = -(-total // FRAGMENT_BYTES)
    pieces, done, target = [[]], 0, total / count
    for run, size in zip(runs, sizes):
        # Cut before this run when that leaves the piece nearer its share.
        if pieces[-1] and len(pieces) < count and abs(done - target) <= abs(done + size - target):
            pieces.append([])
            target += total / count
        pieces[-1].extend(run)
        done += size
    return pieces


def file_lines(comment, body) -> list:
    """A header of declarations in the host's namespace, over ort_types.h."""
    o = [GENERATED, "//"]
    o.extend(f"// {c}" if c else "//" for c in comment)
    o.append("#pragma once")
    o.append("")
    o.append("#include <cstddef>")
    o.append("#include <cstdint>")
    o.append("")
    o.append('#include "host_api/ort_types.h"')
    o.append("")
    o.append("namespace zendra_ort_sys {")
    o.append("")
    o.extend(body)
    o.append("}  // namespace zendra_ort_sys")
    return o


def table_lines(sheet: pathlib.Path, tsv: str, struct: str, count: int, what: str, header: str):
    """The struct and its checks, and the fragments its slot list is kept in."""
    rows = read_slots(sheet / tsv)
    if len(rows) != count:
        sys.exit(f"gen_host_abi: {tsv} has {len(rows)} slots, expected {count}")
    fragment_files = {}
    body = [f"// {struct}: {what}; {count} slots.", f"struct {struct} {{"]
    members = slot_lines(struct, rows)
    if text_bytes(members) <= FRAGMENT_BYTES:
        body.extend(members)
    else:
        for piece in fragments(struct, rows):
            first, last = piece[0]["api_version_added"], piece[-1]["api_version_added"]
            # OrtApi -> ort_table_api_v1_v12.inc
            name = f"ort_table_{snake(struct[len('Ort'):])}_v{first}_v{last}.inc"
            fragment_files[name] = [
                GENERATED,
                f"// Slots {piece[0]['slot']}-{piece[-1]['slot']} of {struct}, those of API versions {first}-{last}:",
                f"// part of the struct body in {header}, included nowhere else.",
            ] + slot_lines(struct, piece)
            body.append(f'#include "host_api/{name}"')
    body.append("};")
    body.append(f"inline constexpr size_t k{struct}SlotCount = {count};")
    body.append(f"static_assert(sizeof({struct}) == {count} * sizeof(void*));")
    for row in rows:
        body.append(f"static_assert(offsetof({struct}, {row['name']}) == {row['slot']} * sizeof(void*));")
    body.append("")
    return body, fragment_files


TABLE_COMMENT = [
    "A slot is the 0-based index of a function pointer in its table; tables only",
    "grow at the end, so a slot never moves. The comment before each slot gives",
    "its index and the API version that added it; every slot offset is checked",
    "after its struct.",
]
HEADER_COMMENTS = {
    "ort_table_api.h": ["The host's entry table and its main table as exact slot lists."],
    "ort_table_sub_apis.h": ["The tables the host's main table hands out, as exact slot lists."],
}


def plugin_file(sheet: pathlib.Path) -> list:
    o = []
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
    comment = [
        "The records a plug-in fills, member for member, and the plug-in library's",
        "exports. The comment before each member gives its position and the",
        "version that added it; every member offset is checked below.",
        "",
        "The host calls OrtEpFactory::CreateDataTransfer when a plug-in library is",
        "registered, so that entry must be present.",
    ]
    return file_lines(comment, o)


def umbrella_file(headers) -> list:
    o = [GENERATED, "//"]
    o.append("// The host's function tables as exact slot lists, and the records a plug-in")
    o.append("// fills, member for member (ort_plugin.h). Every slot and member offset is")
    o.append("// checked next to its struct.")
    o.append("//")
    o.append("// Element types 24-26 follow the binary, not a header's declaration order")
    o.append("// (see ort_types.h).")
    o.append("#pragma once")
    o.append("")
    o.extend(f'#include "host_api/{name}"' for name in headers)
    return o


def main() -> None:
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sheet = pathlib.Path(sys.argv[1])
    out = pathlib.Path(sys.argv[2]) if len(sys.argv) == 3 else (
        pathlib.Path(__file__).resolve().parent.parent / "src/host_api")

    files = {}
    bodies = {}
    for tsv, struct, count, what, header in TABLES:
        body, fragment_files = table_lines(sheet, tsv, struct, count, what, header)
        bodies.setdefault(header, []).extend(body)
        files.update(fragment_files)
    for header, body in bodies.items():
        files[header] = file_lines(HEADER_COMMENTS[header] + TABLE_COMMENT, body)
    files["ort_plugin.h"] = plugin_file(sheet)
    files["ort_tables.h"] = umbrella_file(list(bodies) + ["ort_plugin.h"])

    for name, lines in files.items():
        text = "\n".join(lines) + "\n"
        if len(text) > LIMIT_BYTES:
            sys.exit(f"gen_host_abi: {name} would be {len(text)} bytes; lower FRAGMENT_BYTES or regroup TABLES")
    # Files of an earlier cut would linger unread.
    for stale in sorted(out.glob("ort_table_*")):
        if stale.name not in files:
            stale.unlink()
    for name, lines in files.items():
        (out / name).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
