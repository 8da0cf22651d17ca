#!/usr/bin/python3
"""Looks at and acts on top-level X11 windows, independently of GLFW.

  x11window.py info  (--name NAME | --class CLASS)
      prints one line per matching window: "id x y width height map_state"
      (map_state: 0 unmapped, 1 unviewable, 2 viewable); exit 1 when none
  x11window.py close (--name NAME | --class CLASS)
      sends WM_DELETE_WINDOW to each matching window, as a window manager
      does when the user closes it

Uses $DISPLAY (python3-xlib).
"""
import sys

from Xlib import X, display
from Xlib.protocol import event


def matches(window, how, value):
    try:
        if how == "--name":
            return window.get_wm_name() == value
        wm_class = window.get_wm_class()
        return wm_class is not None and value in wm_class
    except Exception:
        return False


def find(connection, how, value):
    found = []
    pending = [connection.screen().root]
    while pending:
        window = pending.pop()
        if window != connection.screen().root and matches(window, how, value):
            found.append(window)
        try:
            pending.extend(window.query_tree().children)
        except Exception:
            pass
    return found


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("info", "close") or sys.argv[2] not in ("--name", "--class"):
        sys.exit(__doc__)
    action, how, value = sys.argv[1:]
    connection = display.Display()
    windows = find(connection, how, value)
    if not windows:
        print("no window with", how, value)
        return 1
    if action == "info":
        root = connection.screen().root
        for window in windows:
            geometry = window.get_geometry()
            position = root.translate_coords(window, 0, 0)
            attributes = window.get_attributes()
            print(window.id, position.x, position.y, geometry.width, geometry.height, attributes.map_state)
        return 0
    protocols = connection.intern_atom("WM_PROTOCOLS")
    delete = connection.intern_atom("WM_DELETE_WINDOW")
    for window in windows:
        message = event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(message, event_mask=X.NoEventMask)
    connection.flush()
    connection.sync()
    return 0


if __name__ == "__main__":
    sys.exit(main())
