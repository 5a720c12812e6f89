#!/usr/bin/python3
"""End-to-end scenarios: the real program in its real window, driven through its page.

Usage: scenarios.py <kivo binary> <artifacts folder> <scenario>  (inside dbus-run-session)
       scenarios.py --list  (the scenarios' names, for CMake)

Each area's scenarios live in a module of their own (capture_scenarios.py, zuradi_scenarios.py, …),
each marked with `@scenario` (page.py); the helpers they share are in page.py and media.py.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_scenarios  # noqa: E402,F401
import library_scenarios  # noqa: E402,F401
import program_scenarios  # noqa: E402,F401
import settings_scenarios  # noqa: E402,F401
import sharing_scenarios  # noqa: E402,F401
import tray_scenarios  # noqa: E402,F401
import zuradi_scenarios  # noqa: E402,F401
from desktop import Failure, run_scenarios  # noqa: E402
from page import SCENARIOS  # noqa: E402

if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print(";".join(sorted(SCENARIOS)))
        sys.exit(0)
    try:
        sys.exit(run_scenarios(SCENARIOS))
    except Failure:
        sys.exit(1)
