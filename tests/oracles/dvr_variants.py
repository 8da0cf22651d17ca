#!/usr/bin/python3
"""The shader variants a render-scheme file asks for.

usage: dvr_variants.py list <RenderSchemes.xml>
       dvr_variants.py check <RenderSchemes.xml> <DVR folder>
       dvr_variants.py write <RenderSchemes.xml> <DVR folder>

list prints, for every render in file order, "<render name>|<fragment file
suffix>" for each allowed option combination in compile order: the options of
the render followed by the global options, combination m switching on option k
when bit k of m is set; the suffix is the default defines, then "-" and the
defines of each option on, last option first. A rule (found by an option's
defines) rejects a combination that lacks one of its active names or has one of
its inactive names.

write creates every variant fragment file <fshader><suffix>.fs from the
version line, one #define per option on, common.glsl and <fshader>.glsl; check
fails when a variant file is missing or differs from that, or when a variant
file is left over that no combination needs.
"""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

VERSION = "#version 450 compatibility\n"


def variants(path):
    root = ET.parse(path).getroot()
    globals_ = [(g.get("name", ""), g.get("defines", "")) for g in root.findall("global_option")]
    out = []
    for render in root.findall("render"):
        defaults = render.find("defaultDefines")
        default = defaults.get("list", "") if defaults is not None else ""
        options = [(o.get("name", ""), o.get("defines", "")) for o in render.findall("option")] + globals_
        rules = {}
        for rule in render.findall("option_rule"):
            rules[rule.get("condition", "")] = ([a.get("name", "") for a in rule.findall("active")],
                                                [i.get("name", "") for i in rule.findall("inactive")])
        for m in range(1 << len(options)):
            chosen = [options[k] for k in reversed(range(len(options))) if m >> k & 1]
            names = {name for name, _ in chosen}
            allowed = True
            for _, defines in chosen:
                if defines in rules:
                    active, inactive = rules[defines]
                    if any(a not in names for a in active) or any(i in names for i in inactive):
                        allowed = False
            if allowed:
                suffix = default + "".join("-" + d for _, d in chosen)
                out.append((render.get("name", ""), render.get("fshader", ""), suffix, [d for _, d in chosen]))
    return out


def variant_text(folder, fshader, suffix, defines):
    header = (f"// {fshader}{suffix}.fs: {fshader}.glsl with "
              f"{', '.join(reversed(defines)) if defines else 'no option'}.\n"
              "// Written by tests/oracles/dvr_variants.py; edit common.glsl or "
              f"{fshader}.glsl instead.\n")
    lines = "".join(f"#define {d}\n" for d in reversed(defines))
    return (VERSION + header + lines + "\n" + (folder / "common.glsl").read_text() + "\n"
            + (folder / f"{fshader}.glsl").read_text())


def main():
    command, xml = sys.argv[1], sys.argv[2]
    found = variants(xml)
    if command == "list":
        for name, _, suffix, _ in found:
            print(f"{name}|{suffix}")
        return 0
    folder = Path(sys.argv[3])
    expected = {f"{fshader}{suffix}.fs": variant_text(folder, fshader, suffix, defines)
                for _, fshader, suffix, defines in found}
    if command == "write":
        for name, text in expected.items():
            (folder / name).write_text(text)
        return 0
    bad = []
    for name, text in expected.items():
        path = folder / name
        if not path.exists():
            bad.append(f"missing {name}")
        elif path.read_text() != text:
            bad.append(f"stale {name}")
    bases = {fshader for _, fshader, _, _ in found}
    for path in folder.glob("*.fs"):
        if path.name not in expected and any(path.name.startswith(b) for b in bases):
            bad.append(f"left over {path.name}")
    for line in bad:
        print(line)
    print(f"{len(expected)} variants, {len(bad)} problems")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
