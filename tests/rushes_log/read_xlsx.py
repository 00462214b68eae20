"""Reads a workbook back for the rushes-log suite and prints what it holds as
JSON: sheet names, every written cell with its value and format, column
widths, row heights and the pictures with their anchor cell and size."""
import json
import sys
import zipfile
import re

import openpyxl
from openpyxl.utils import get_column_letter


def colour(c):
    if c is None or c.rgb is None or not isinstance(c.rgb, str):
        return None
    return c.rgb[-6:].upper()


def main(path):
    wb = openpyxl.load_workbook(path)
    ws = wb.worksheets[0]
    cells = {}
    for row in ws.iter_rows():
        for cell in row:
            if cell.value is None and not cell.has_style:
                continue
            fill = cell.fill.fgColor if cell.fill and cell.fill.fill_type == "solid" else None
            cells[cell.coordinate] = {
                "value": cell.value,
                "size": cell.font.sz,
                "bold": bool(cell.font.b),
                "fill": colour(fill) if fill is not None else None,
                "colour": colour(cell.font.color),
                "align": cell.alignment.horizontal,
                "top": cell.border.top.style,
                "bottom": cell.border.bottom.style,
            }
    widths = {}
    for i in range(1, 31):
        letter = get_column_letter(i)
        widths[letter] = ws.column_dimensions[letter].width
    heights = {str(r): d.height for r, d in ws.row_dimensions.items() if d.height is not None}
    images = []
    for img in ws._images:
        anchor = img.anchor._from
        images.append({"col": anchor.col, "row": anchor.row, "colOff": anchor.colOff, "rowOff": anchor.rowOff})
    extents = []
    with zipfile.ZipFile(path) as z:
        # The storage type of every cell as written ("s": shared text, "n": number).
        sheet = z.read("xl/worksheets/sheet1.xml").decode()
        for ref, attrs in re.findall(r'<c r="([A-Z]+[0-9]+)"([^>]*)>', sheet):
            kind = re.search(r' t="(\w+)"', attrs)
            if ref in cells:
                cells[ref]["stored"] = kind.group(1) if kind else "n"
        for name in z.namelist():
            if name.startswith("xl/drawings/drawing") and name.endswith(".xml"):
                xml = z.read(name).decode()
                extents += [[int(a), int(b)] for a, b in re.findall(r'<a:ext cx="(\d+)" cy="(\d+)"', xml)]
    print(json.dumps({"sheets": wb.sheetnames, "cells": cells, "widths": widths, "heights": heights,
                      "images": images, "extents": extents}))


main(sys.argv[1])
