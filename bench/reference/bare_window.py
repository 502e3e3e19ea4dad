#!/usr/bin/env python3
"""A bare WebKitGTK window for the reference pages of the benchmarks: one GTK 3
window with one web view, painted the way the player paints its own windows
(transparent, undecorated, CPU painting and no accelerated compositing on a
machine without a GPU render node), and nothing else: no command channel, no
user scripts, no polling.

  bare_window.py WIDTHxHEIGHT+X+Y URL

Each line on standard input is another address to load; "quit" or the end of
input closes the window. Prints "ready" once the first page finished loading
and "loaded" after each later one.
"""
import glob
import os
import sys

# The player chooses this before any web process exists, and so must we.
GPU = bool(glob.glob("/dev/dri/renderD*"))
if not GPU:
    os.environ.setdefault("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1")

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402


def main():
    geometry, url = sys.argv[1], sys.argv[2]
    size, _, place = geometry.partition("+")
    width, height = (int(v) for v in size.split("x"))
    x, y = (int(v) for v in place.split("+")) if place else (0, 0)

    win = Gtk.Window(title="reference")
    win.set_default_size(width, height)
    win.set_decorated(False)
    win.move(x, y)
    visual = win.get_screen().get_rgba_visual()
    if visual:
        win.set_visual(visual)
    win.set_app_paintable(True)

    settings = WebKit2.Settings()
    settings.set_hardware_acceleration_policy(
        WebKit2.HardwareAccelerationPolicy.ALWAYS if GPU else WebKit2.HardwareAccelerationPolicy.NEVER)
    settings.set_allow_file_access_from_file_urls(True)
    view = WebKit2.WebView(settings=settings)
    view.set_background_color(Gdk.RGBA(0, 0, 0, 0))
    win.add(view)

    first = [True]

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            print("ready" if first[0] else "loaded", flush=True)
            first[0] = False

    view.connect("load-changed", on_load)

    def on_line(channel, _condition):
        line = channel.readline()
        if not line or line.strip() == "quit":
            Gtk.main_quit()
            return False
        if line.strip():
            view.load_uri(line.strip())
        return True

    stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_line)
    win.connect("destroy", Gtk.main_quit)
    view.load_uri(url)
    win.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
