#!/usr/bin/env python3
"""Writes the four keyboard screens (images/Keyboard*Screen.svg and .json).

Each key's touch rectangle is the drawn key. Run from anywhere:
    python3 make_keyboards.py
"""
import json
import os
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGES = os.path.join(HERE, "..", "images")

ROWS_Y = [50, 98, 146, 194]
KEY_H = 42
PITCH = 32
KEY_W = 28

# A key: (key text, label, width). Width None is a character key.
def chars(text):
    return [(c, c, None) for c in text]

UPPER = ("upper", "\u21e7", 44)
BACK = ("\b", "\u232b", 44)
ENTER = ("\r", "\u21b5", 68)
SPACE = (" ", "", 108)
LOWER = ("lower", "abc", 48)
NUMBER = ("number", "123", 48)
SPECIAL = ("special", "#+=", 48)
DOT = (".", ".", None)

LAYOUTS = {
    "KeyboardLowerScreen": [chars("qwertyuiop"), chars("asdfghjkl"), [UPPER] + chars("zxcvbnm") + [BACK],
                            [NUMBER, SPECIAL, SPACE, DOT, ENTER]],
    "KeyboardUpperScreen": [chars("QWERTYUIOP"), chars("ASDFGHJKL"), [UPPER] + chars("ZXCVBNM") + [BACK],
                            [NUMBER, SPECIAL, SPACE, DOT, ENTER]],
    "KeyboardNumberScreen": [chars("1234567890"), chars("-/:;()$&@\""), [UPPER] + chars(",?!'_+*") + [BACK],
                             [LOWER, SPECIAL, SPACE, DOT, ENTER]],
    "KeyboardSpecialScreen": [chars("[]{}#%^=<>"), chars("\u00e4\u00f6\u00fc\u00df\u00c4\u00d6\u00dc\u00e9\u00e8\u00e0"),
                              [NUMBER[:2] + (44,)] + chars("\\|~\u20ac`\u00a3\u00a7") + [BACK],
                              [LOWER, SPECIAL, SPACE, DOT, ENTER]],
}


def row_width(row):
    return sum((w or KEY_W) for _, _, w in row) + 4 * (len(row) - 1)


def build(name, rows):
    keys = []
    svg = []
    for y, row in zip(ROWS_Y, rows):
        x = (320 - row_width(row)) // 2
        for key, label, width in row:
            w = width or KEY_W
            keys.append({"left_top": [x, y], "right_bottom": [x + w, y + KEY_H], "key": key, "layer": ""})
            special = width is not None and key != " "
            fill = "#d0d0d0" if special else "#f2f2f2"
            svg.append(f'  <rect x="{x}" y="{y}" width="{w}" height="{KEY_H}" rx="6" fill="{fill}" stroke="#555555" stroke-width="1"/>')
            if label:
                size = 15 if len(label) > 1 else 18
                svg.append(f'  <text x="{x + w / 2:g}" y="{y + 28}" font-family="DejaVu Sans" font-size="{size}" '
                           f'font-weight="bold" fill="#1a1a1a" text-anchor="middle">{escape(label)}</text>')
            if key == "upper" and name == "KeyboardUpperScreen":
                svg.append('  <g id="$[Capslock]" style="display:none">')
                svg.append(f'    <rect x="{x}" y="{y}" width="{w}" height="{KEY_H}" rx="6" fill="#005a9c"/>')
                svg.append(f'    <text x="{x + w / 2:g}" y="{y + 26}" font-family="DejaVu Sans" font-size="18" font-weight="bold" fill="#ffffff" text-anchor="middle">\u21e7</text>')
                svg.append(f'    <rect x="{x + 12}" y="{y + 32}" width="{w - 24}" height="3" fill="#ffffff"/>')
                svg.append('  </g>')
            x += w + 4
    head = f'''<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="320" height="240" viewBox="0 0 320 240">
  <rect x="0" y="0" width="320" height="240" fill="#ffffff"/>
  <clipPath id="field"><rect x="10" y="6" width="266" height="36"/></clipPath>
  <rect x="4" y="4" width="312" height="40" rx="6" fill="#ffffff" stroke="#005a9c" stroke-width="2"/>
  <g id="$[TextInput]" style="display:none">
    <text x="12" y="31" clip-path="url(#field)" font-family="DejaVu Sans" font-size="18" fill="#1a1a1a">${{TextInput}}</text>
  </g>
  <g id="$[PasswordInput]" style="display:none">
    <text x="12" y="31" clip-path="url(#field)" font-family="DejaVu Sans" font-size="18" fill="#1a1a1a">${{TextInput}}</text>
  </g>
  <g id="$[Placeholder]" style="display:none">
    <text x="12" y="30" clip-path="url(#field)" font-family="DejaVu Sans" font-size="15" fill="#555555">${{Placeholder}}</text>
  </g>
  <g id="$[PasswordShown]" style="display:none">
    <path d="M282,24 Q296,12 310,24 Q296,36 282,24 Z" fill="none" stroke="#1a1a1a" stroke-width="2"/>
    <circle cx="296" cy="24" r="4" fill="#1a1a1a"/>
  </g>
  <g id="$[PasswordHidden]" style="display:none">
    <path d="M282,24 Q296,12 310,24 Q296,36 282,24 Z" fill="none" stroke="#1a1a1a" stroke-width="2"/>
    <circle cx="296" cy="24" r="4" fill="#1a1a1a"/>
    <path d="M284,34 L308,14" stroke="#1a1a1a" stroke-width="2"/>
  </g>
'''
    keys.insert(0, {"left_top": [4, 4], "right_bottom": [316, 44], "key": "textfield", "layer": ""})
    with open(os.path.join(IMAGES, name + ".svg"), "w", encoding="utf-8") as f:
        f.write(head + "\n".join(svg) + "\n</svg>\n")
    with open(os.path.join(IMAGES, name + ".json"), "w", encoding="utf-8") as f:
        f.write('{\n  "Buttons": [\n')
        f.write(",\n".join("    " + json.dumps(k, ensure_ascii=False) for k in keys))
        f.write("\n  ]\n}\n")


for name, rows in LAYOUTS.items():
    build(name, rows)
