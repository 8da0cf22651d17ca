#!/usr/bin/python3
"""What a tool list ("Toolchain.xml") builds, read with xml.etree.

usage: toolchainxml.py tools <Toolchain.xml> <registered class>...
       toolchainxml.py models <Toolchain.xml>

tools: one line per tool that ends up in the maps (a later element of a
  name replaces an earlier one), sorted by name:
    tool|<name>|<order>|<class>:<mode>:<priority>,...
  with the components that a registered class builds, by class name (a
  second element of one class replaces the first). Elements "tool" and
  "premium_tool" count; mode is 0 for exactly "queue", else 1; "order" and
  "priority" are read as the XML library reads integers: optional sign,
  decimal or 0x hexadecimal, trailing text ignored, clamped to int32.
models: every model path a scene's "handlePrimary" names (the string
  parameters "viveModel", "oculusModelLeft", ..., "indicator"), one per line.
"""
import re
import sys
import xml.etree.ElementTree as ET

INT_MIN, INT_MAX = -2**31, 2**31 - 1
MODEL_PARAMETERS = {"viveModel", "oculusModelLeft", "oculusModelRight", "windowsModelLeft", "windowsModelRight",
                    "reverbModelLeft", "reverbModelRight", "indicator"}


def as_int(text):
    m = re.match(r"\s*([+-]?)(0[xX][0-9a-fA-F]*|[0-9]*)", text or "")
    sign, digits = m.group(1), m.group(2)
    if digits[:2].lower() == "0x":
        value = int(digits[2:] or "0", 16)
    else:
        value = int(digits or "0")
    if sign == "-":
        value = -value
    return max(INT_MIN, min(INT_MAX, value))


def tools(path, registered):
    built = {}
    for element in ET.parse(path).getroot():
        if element.tag not in ("tool", "premium_tool"):
            continue
        components = {}
        for component in element.findall("component"):
            cls = component.get("class", "")
            if cls not in registered:
                continue
            mode = 0 if component.get("inputmode") == "queue" else 1
            components[cls] = (mode, as_int(component.get("priority")))
        built[element.get("name", "")] = (as_int(element.get("order")), components)
    for name in sorted(built):
        order, components = built[name]
        parts = ",".join(f"{c}:{m}:{p}" for c, (m, p) in sorted(components.items()))
        print(f"tool|{name}|{order}|{parts}")
    return 0


def models(path):
    found = set()
    for handle in ET.parse(path).getroot().iter("handlePrimary"):
        for parameter in handle.findall("parameter"):
            if parameter.get("name") in MODEL_PARAMETERS and parameter.get("type") == "string":
                found.add(parameter.get("value", ""))
    for model in sorted(found):
        print(model)
    return 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "tools":
        return tools(argv[1], set(argv[2:]))
    if len(argv) == 2 and argv[0] == "models":
        return models(argv[1])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
