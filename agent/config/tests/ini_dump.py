#!/usr/bin/env python3
"""Reads an INI file with Python's configparser and prints every section and
key in file order as "section<TAB>key<TAB>hex(value bytes)" lines. Bytes are
read one to one (latin-1) so CP949 values compare exactly."""
import configparser
import sys

parser = configparser.ConfigParser(interpolation=None, delimiters=("=",), strict=True,
                                   empty_lines_in_values=False, default_section="\x00none")
parser.optionxform = str  # keep the case of keys
with open(sys.argv[1], encoding="latin-1", newline="") as f:
    parser.read_file(f)
for section in parser.sections():
    print("[" + section + "]")
    for key, value in parser.items(section):
        print(section + "\t" + key + "\t" + value.encode("latin-1").hex())
