#!/usr/bin/python3
"""X11 helpers for the desktop end-to-end rig (python3-xlib; no window manager on the display).

  desktop-rig-x.py windows              JSON list of mapped top-level windows: id, title, pid, geometry,
                                        min size, icon sizes
  desktop-rig-x.py close WINDOW_ID      sends WM_DELETE_WINDOW, as a window manager's close button does
  desktop-rig-x.py shot OUT.png         writes the whole screen as a PNG
  desktop-rig-x.py first-map PID_FILE   waits for the first MapNotify of a top-level window and prints
                                        CLOCK_REALTIME in ms (for the benchmark)
"""
import json
import struct
import sys
import time
import zlib

from Xlib import X, Xatom, display, protocol


def prop(d, win, name, kind=X.AnyPropertyType):
    try:
        p = win.get_full_property(d.intern_atom(name), kind)
    except Exception:
        return None
    return p.value if p else None


def text(value):
    if value is None:
        return None
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def top_levels(d):
    root = d.screen().root
    out = []
    for w in root.query_tree().children:
        try:
            attrs = w.get_attributes()
            if attrs.map_state != X.IsViewable:
                continue
            geo = w.get_geometry()
            title = text(prop(d, w, "_NET_WM_NAME")) or text(prop(d, w, "WM_NAME"))
            pid = prop(d, w, "_NET_WM_PID")
            hints = w.get_wm_normal_hints()
            icon = prop(d, w, "_NET_WM_ICON", Xatom.CARDINAL)
            sizes = []
            if icon is not None:
                i = 0
                icon = list(icon)
                while i + 1 < len(icon):
                    wd, ht = icon[i], icon[i + 1]
                    sizes.append([wd, ht])
                    i += 2 + wd * ht
            out.append({
                "id": w.id, "title": title, "pid": int(pid[0]) if pid is not None and len(pid) else None,
                "x": geo.x, "y": geo.y, "width": geo.width, "height": geo.height,
                "minWidth": hints.min_width if hints else None, "minHeight": hints.min_height if hints else None,
                "iconSizes": sizes,
            })
        except Exception:
            continue
    return out


def close(d, wid):
    w = d.create_resource_object("window", wid)
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    ev = protocol.event.ClientMessage(window=w, client_type=wm_protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(ev, event_mask=X.NoEventMask)
    # A round trip, not a flush: the server must have handled the request before this client goes, or a
    # busy server may drop it with the closed connection.
    d.sync()


def png(width, height, rows):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def shot(d, out):
    root = d.screen().root
    geo = root.get_geometry()
    img = root.get_image(0, 0, geo.width, geo.height, X.ZPixmap, 0xFFFFFFFF)
    data = img.data
    stride = geo.width * 4
    rows = []
    for y in range(geo.height):
        line = data[y * stride:(y + 1) * stride]
        rgb = bytearray(geo.width * 3)
        rgb[0::3] = line[2::4]
        rgb[1::3] = line[1::4]
        rgb[2::3] = line[0::4]
        rows.append(bytes(rgb))
    with open(out, "wb") as f:
        f.write(png(geo.width, geo.height, rows))


def first_map(d):
    root = d.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.flush()
    print("ready", flush=True)
    while True:
        ev = d.next_event()
        if ev.type == X.MapNotify:
            print(int(time.clock_gettime(time.CLOCK_REALTIME) * 1000), flush=True)
            return


def main():
    d = display.Display()
    cmd = sys.argv[1]
    if cmd == "windows":
        print(json.dumps(top_levels(d)))
    elif cmd == "close":
        close(d, int(sys.argv[2]))
    elif cmd == "shot":
        shot(d, sys.argv[2])
    elif cmd == "first-map":
        first_map(d)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
